/*
 * Turns log calls into complete lines and writes them to a file descriptor. NewLogger checks the
 * settings and fills one Core, which derived loggers share, while each logger refers to its name
 * and to its added fields as ready-encoded JSON text. Log builds the line in a per-thread buffer,
 * passes it to the Core's LineWriter, and then exits or throws for the severest levels. InitLogger
 * also stores its logger in a mutex-guarded global slot, which LoggerFromContext falls back on.
 */
#include "pkg/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "pkg/core/json_writer.h"
#include "pkg/core/strings.h"
#include "pkg/core/uuid.h"

namespace pkg::logger {

namespace {

constexpr std::string_view kLevelNames[] = {"debug",  "info",  "warn", "error",
                                            "dpanic", "panic", "fatal"};

// Levels start at -1 (kDebug), so the shift by one gives indexes 0 to 6 into kLevelNames; the two
// must stay in the same order.
int LevelIndex(Level l) { return static_cast<int>(l) + 1; }

// Appends `t` as local RFC 3339 time with up to nine fraction digits.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // second 0 and fraction -1, corrected here to second -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // The date, time and zone of one second are computed once per thread.
  thread_local time_t cached_secs = -1;
  thread_local char date[32];
  thread_local char zone[24];
  if (secs != cached_secs) {
    struct tm tm;
    localtime_r(&secs, &tm);
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      snprintf(zone, sizeof zone, "Z");
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      // The sign is taken off first so that both parts print as positive numbers: an offset of
      // 19800 seconds gives +05:30, and -12600 gives -03:30.
      snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    }
    cached_secs = secs;
  }
  out.append(date);
  if (frac != 0) {
    char digits[10];
    // Filling from the right keeps leading zeros: 1500000 ns becomes "001500000", which the
    // trimming below shortens to ".0015".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // The trimming loop needs no lower bound, because a nonzero fraction has at least one nonzero
    // digit to stop at.
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  out.append(zone);
}

// "dir/file.cc:123" from the full path of the source file.
void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  // "/src/app/main.cc" becomes "app/main.cc". A path with a single directory, or with its only
  // slash at the start, is kept whole.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    path.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  out.append(path);
  out.push_back(':');
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, loc.line());
  out.append(buf, r.ptr);
}

std::string StackText() {
  std::ostringstream s;
  // Leaves out the three innermost frames and keeps at most 64 of the rest.
  s << boost::stacktrace::stacktrace(3, 64);
  return s.str();
}

void WriteAll(int fd, std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    // write may accept only part of the data, so each round goes on from the first byte not yet
    // written; a call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the output is gone; the service goes on
    }
    done += static_cast<size_t>(n);
  }
}

// Writes whole lines to one descriptor, never interleaved. A line is written
// before Write returns (nothing stays buffered in the process), but lines that
// arrive while another thread is writing are gathered and written together by
// that thread in one system call, so concurrent loggers share the cost of the
// write instead of queueing for it one by one. A line that finds no writer
// busy is written straight from the caller's buffer, without a copy.
class LineWriter {
 public:
  // The thread that finds writing_ false becomes the writer; the others append their line and
  // wait. Queued lines go to the writer's fd, so every caller of one LineWriter must pass the same
  // descriptor, as Log does with its Core's.
  void Write(int fd, std::string_view line) {
    std::unique_lock lock(mu_);
    if (writing_) {
      pending_.append(line);
      // Read under the same lock as the append, so it names the batch that really holds this line.
      const uint64_t my_batch = pending_batch_;
      // Compares with >= because later batches may also be finished before this thread wakes.
      done_.wait(lock, [&] { return written_batch_ >= my_batch; });
      return;
    }
    writing_ = true;
    // The mutex is released during the system call so that other threads can queue their lines;
    // writing_ keeps them from writing themselves.
    lock.unlock();
    WriteAll(fd, line);
    lock.lock();
    // Lines that arrived meanwhile, in batches until none is left.
    while (!pending_.empty()) {
      // Only the current writer touches out_, which is empty at this point. The swap gives
      // arriving lines an empty buffer and lets both strings reuse their capacity.
      out_.swap(pending_);
      // Raising the number together with the swap makes later arrivals wait for the next batch: if
      // batch 1 is taken here, new lines belong to batch 2.
      const uint64_t batch = pending_batch_++;
      lock.unlock();
      WriteAll(fd, out_);
      out_.clear();
      lock.lock();
      written_batch_ = batch;
      // One batch can hold lines of several threads, so all waiters are woken and each checks its
      // own number.
      done_.notify_all();
    }
    // Cleared under the same lock hold that found pending_ empty. Unlocking in between would let a
    // thread queue a line that no writer picks up.
    writing_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::string pending_, out_;
  uint64_t pending_batch_ = 1;
  uint64_t written_batch_ = 0;
  bool writing_ = false;
};

}  // namespace

struct Logger::Core {
  Config config;
  Level level = Level::kInfo;
  bool console = false;
  bool enabled = true;  // false for the logger that writes nothing
  int fd = 2;
  // Mutable because loggers reach their Core through a pointer to const. Sharing the one writer
  // keeps the lines of all derived loggers from interleaving.
  mutable LineWriter writer;
};

std::string_view LevelName(Level level) { return kLevelNames[LevelIndex(level)]; }

Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  const std::string lower = pkg::ToLower(text);
  for (int i = 0; i < 7; ++i) {
    // Undoes the shift of LevelIndex: "debug" at index 0 gives -1.
    if (lower == kLevelNames[i]) return static_cast<Level>(i - 1);
  }
  std::string msg = "unrecognized level: ";
  AppendQuoted(msg, text);
  return Fail(std::move(msg));
}

void Field::AppendValue(std::string& out) const {
  char buf[32];
  switch (kind_) {
    case Kind::kText: AppendJsonString(out, text_); break;
    case Kind::kSigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, i_);
      out.append(buf, r.ptr);
      break;
    }
    case Kind::kUnsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, u_);
      out.append(buf, r.ptr);
      break;
    }
    case Kind::kFloat: AppendJsonDouble(out, f_); break;
    case Kind::kBool: out.append(u_ ? "true" : "false"); break;
    // Held as whole nanoseconds, so 1500000000 is written as 1.5.
    case Kind::kDuration: AppendJsonDouble(out, static_cast<double>(i_) / 1e9); break;
  }
}

namespace {

// Puts a comma before every member, the first included, so that encoded pieces can be joined by
// plain appending. The text before them must already hold a member, or the first comma must be
// removed, as Log does for the console form.
void AppendMembers(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    out.push_back(',');
    AppendJsonString(out, f.key());
    out.push_back(':');
    f.AppendValue(out);
  }
}

const std::shared_ptr<const std::string>& EmptyText() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

}  // namespace

// Starts with a shared disabled Core and shared empty texts, so the three pointers are not null
// and other methods can dereference them unchecked.
Logger::Logger() : name_(EmptyText()), fields_(EmptyText()) {
  static const auto silent = [] {
    auto c = std::make_shared<Core>();
    c->enabled = false;
    return std::shared_ptr<const Core>(c);
  }();
  core_ = silent;
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  // "http" followed by Named("auth") gives "http.auth"; a logger without a name takes the new one
  // without a dot.
  std::string joined = name_->empty() ? std::string(name) : *name_ + "." + std::string(name);
  child.name_ = std::make_shared<const std::string>(std::move(joined));
  return child;
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  return With(std::span<const Field>(fields.begin(), fields.size()));
}

Logger Logger::With(std::span<const Field> fields) const {
  Logger child = *this;
  // Works on a copy, so the parent and its other children keep their fields. Encoding right away
  // also means the viewed keys and values need not outlive this call. A repeated key is appended
  // again, not replaced.
  std::string encoded = *fields_;
  AppendMembers(encoded, fields);
  child.fields_ = std::make_shared<const std::string>(std::move(encoded));
  return child;
}

bool Logger::Enabled(Level level) const { return core_->enabled && level >= core_->level; }

const Config& Logger::config() const { return core_->config; }

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields,
                 const std::source_location& loc) const {
  if (!Enabled(level)) return;
  const Core& c = *core_;
  // Stack traces start at error, or at warn in development; DisableStacktrace turns them off in
  // both cases.
  const bool stack =
      !c.config.DisableStacktrace && level >= (c.config.Development ? Level::kWarn : Level::kError);
  // Reused by later calls on the same thread to save allocations; clear drops the previous text.
  thread_local std::string line;
  line.clear();
  auto now = std::chrono::system_clock::now();
  if (!c.console) {
    line.append("{\"level\":\"").append(LevelName(level)).append("\",\"timestamp\":\"");
    AppendTimestamp(line, now);
    line.push_back('"');
    if (!name_->empty()) {
      line.append(",\"logger\":");
      AppendJsonString(line, *name_);
    }
    if (!c.config.DisableCaller) {
      line.append(",\"caller\":\"");
      AppendCaller(line, loc);
      line.push_back('"');
    }
    line.append(",\"msg\":");
    AppendJsonString(line, msg);
    // Both field pieces begin with a comma when not empty, so they follow the message member
    // directly.
    line.append(*fields_);
    AppendMembers(line, fields);
    if (stack) {
      line.append(",\"stacktrace\":");
      AppendJsonString(line, StackText());
    }
    line.append("}\n");
  } else {
    AppendTimestamp(line, now);
    line.push_back('\t');
    line.append(LevelName(level));
    if (!name_->empty()) line.append("\t").append(*name_);
    if (!c.config.DisableCaller) {
      line.push_back('\t');
      AppendCaller(line, loc);
    }
    line.push_back('\t');
    line.append(msg);
    // Without this check there might be no member, and the erase below would not find a comma to
    // remove.
    if (!fields_->empty() || !fields.empty()) {
      line.append("\t{");
      size_t open = line.size();
      line.append(*fields_);
      AppendMembers(line, fields);
      line.erase(open, 1);  // the leading comma
      line.push_back('}');
    }
    if (stack) line.append("\n").append(StackText());
    line.push_back('\n');
  }
  // The write comes before the switch so that the line is out before the process ends or an
  // exception leaves this call.
  c.writer.Write(c.fd, line);
  switch (level) {
    // _Exit runs no destructors or exit handlers and need not flush stdio buffers, hence the
    // explicit flush of stdout.
    case Level::kFatal: std::fflush(stdout); std::_Exit(1);
    // The exception needs its own copy of the text: msg may view a string local to Logf, which is
    // destroyed as the stack unwinds.
    case Level::kPanic: throw PanicError(std::string(msg));
    case Level::kDPanic:
      if (c.config.Development) throw PanicError(std::string(msg));
      break;
    default: break;
  }
}

Result<Logger> NewLogger(const Config& config, int fd) {
  // The level is checked before the encoding, so settings with both wrong report the level.
  auto level = ParseLevel(config.Level);
  if (!level) return Fail(Error::Wrap("[logger] failed to parse log level: ", level.error()));
  auto core = std::make_shared<Logger::Core>();
  if (config.Encoding.empty()) {
    return Fail(
        Error::Wrap("[logger] failed to build logger: ", Error("no encoder name specified")));
  }
  if (config.Encoding == "console") {
    core->console = true;
  } else if (config.Encoding != "json") {
    std::string cause = "no encoder registered for name ";
    AppendQuoted(cause, config.Encoding);
    return Fail(Error::Wrap("[logger] failed to build logger: ", Error(cause)));
  }
  core->config = config;
  core->level = *level;
  core->fd = fd;
  Logger logger;
  // Replaces the silent Core of the default logger; its empty name and fields stay, so the three
  // members added next come first in every derived logger.
  logger.core_ = std::move(core);
  return logger.With({Field("node_id", config.NodeID), Field("service", config.ServiceName),
                      Field("version", config.ServiceVersion)});
}

Result<Logger> InitLogger(std::string_view level, std::string_view encoding, bool development,
                          bool disable_caller, bool disable_stacktrace,
                          std::string_view request_id_field_name, bool write_to_file,
                          std::string_view write_to_file_path, std::string_view app_name) {
  Config config;
  config.NodeID = NewUuidString();
  config.ServiceName = app_name;
  const char* version = std::getenv("APP_VERSION");
  // getenv returns null for an unset variable, which must not be assigned to a std::string; the
  // version is then empty.
  config.ServiceVersion = version ? version : "";
  config.Level = level;
  config.Encoding = encoding;
  config.Development = development;
  config.DisableCaller = disable_caller;
  config.DisableStacktrace = disable_stacktrace;
  config.WriteToFileConfig = std::make_shared<WriteToFileConfig>(
      WriteToFileConfig{write_to_file, std::string(write_to_file_path)});
  config.RequestIDFieldName = request_id_field_name;
  auto logger = NewLogger(config);
  if (!logger) return Fail(Error::Wrap("can't create logger: ", logger.error()));
  // Reached only on success, so a failed call leaves the previous global logger in place.
  SetGlobal(*logger);
  return logger;
}

namespace {
std::mutex global_mu;
Logger& GlobalSlot() {
  // Built on first use, so the slot also works when called while other static objects are being
  // initialized.
  static Logger slot;
  return slot;
}
const ContextKey<Logger> kLoggerKey;
}  // namespace

void SetGlobal(const Logger& logger) {
  std::lock_guard lock(global_mu);
  GlobalSlot() = logger;
}

Logger Global() {
  std::lock_guard lock(global_mu);
  // The copy is made before the lock is released, so a later SetGlobal does not change the logger
  // the caller holds.
  return GlobalSlot();
}

Context ContextWithLogger(const Context& ctx, const Logger& logger) {
  return ctx.WithValue(kLoggerKey, logger);
}

Logger LoggerFromContext(const Context& ctx) {
  if (const Logger* l = ctx.Value(kLoggerKey)) return *l;
  return Global();
}

}  // namespace pkg::logger
