// Structured, levelled logger.
//
// Lines go whole and unbuffered to one file descriptor (standard error by
// default), in the "json" or "console" encoding. Every line carries
// "node_id", "service" and "version", then the fields added to derived
// loggers, then the call's own fields. Loggers are cheap values that share
// their output and level; all operations are safe for concurrent use.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/format.h"

namespace pkg::logger {

enum class Level : int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// Lower-case level name ("debug" ... "fatal").
std::string_view LevelName(Level level);
// Any letter case; the empty text means info. Fails with
// `unrecognized level: "<text>"`.
Result<Level> ParseLevel(std::string_view text);

// One structured field. Keys and text values are viewed, not copied: a field
// must not outlive the data it names (loggers copy what With() receives).
class Field {
 public:
  enum class Kind : uint8_t { kText, kSigned, kUnsigned, kFloat, kBool, kDuration };

  Field(std::string_view key, std::string_view v) : key_(key), kind_(Kind::kText), text_(v) {}
  Field(std::string_view key, const std::string& v) : key_(key), kind_(Kind::kText), text_(v) {}
  Field(std::string_view key, const char* v) : key_(key), kind_(Kind::kText), text_(v) {}
  Field(std::string_view key, bool v) : key_(key), kind_(Kind::kBool), u_(v) {}
  template <std::signed_integral T>
  Field(std::string_view key, T v) : key_(key), kind_(Kind::kSigned), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view key, T v)
      : key_(key), kind_(Kind::kUnsigned), u_(v) {}
  Field(std::string_view key, double v) : key_(key), kind_(Kind::kFloat), f_(v) {}
  // Durations are written as seconds with a fraction.
  template <class R, class P>
  Field(std::string_view key, std::chrono::duration<R, P> v)
      : key_(key),
        kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}

  std::string_view key() const { return key_; }
  // Appends the value as JSON.
  void AppendValue(std::string& out) const;

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
};

// A message text together with the source location of the logging call.
struct Msg {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

struct WriteToFileConfig {
  bool IsEnabled = false;
  std::string Path;
};

// Settings of a logger.
struct Config {
  std::string NodeID;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Level;
  std::string Encoding;
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::shared_ptr<logger::WriteToFileConfig> WriteToFileConfig;
  std::string RequestIDFieldName;
};

// Thrown after a "panic" line is written (and a "dpanic" line in development).
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();

  // Child whose name is this logger's name joined to `name` by ".".
  Logger Named(std::string_view name) const;
  // Child that adds `fields` to every line, after the fields already added.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(std::span<const Field> fields) const;

  bool Enabled(Level level) const;
  const Config& config() const;
  const std::string& name() const { return *name_; }

  void Log(Level level, std::string_view msg, std::span<const Field> fields,
           const std::source_location& loc) const;

  // printf-style forms (see pkg/core/format.h for the verbs).
  template <class... A>
  void Debugf(Msg f, const A&... a) const {
    Logf(Level::kDebug, f, a...);
  }
  template <class... A>
  void Infof(Msg f, const A&... a) const {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Warnf(Msg f, const A&... a) const {
    Logf(Level::kWarn, f, a...);
  }
  template <class... A>
  void Errorf(Msg f, const A&... a) const {
    Logf(Level::kError, f, a...);
  }
  template <class... A>
  void Panicf(Msg f, const A&... a) const {
    Logf(Level::kPanic, f, a...);
  }
  // Writes the line, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(Msg f, const A&... a) const {
    Logf(Level::kFatal, f, a...);
    __builtin_unreachable();
  }

  // Structured forms: a plain message plus fields.
  void Debugw(Msg m, std::initializer_list<Field> f = {}) const { W(Level::kDebug, m, f); }
  void Infow(Msg m, std::initializer_list<Field> f = {}) const { W(Level::kInfo, m, f); }
  void Warnw(Msg m, std::initializer_list<Field> f = {}) const { W(Level::kWarn, m, f); }
  void Errorw(Msg m, std::initializer_list<Field> f = {}) const { W(Level::kError, m, f); }

 private:
  struct Core;
  friend Result<Logger> NewLogger(const Config& config, int fd);

  template <class... A>
  void Logf(Level level, const Msg& f, const A&... a) const {
    if (!Enabled(level)) return;
    const FormatArg list[] = {FormatArg(a)..., FormatArg("")};
    std::string text;
    AppendFormatted(text, f.text, std::span<const FormatArg>(list, sizeof...(A)));
    Log(level, text, {}, f.loc);
  }
  void W(Level level, const Msg& m, std::initializer_list<Field> f) const {
    if (Enabled(level)) Log(level, m.text, std::span<const Field>(f.begin(), f.size()), m.loc);
  }

  std::shared_ptr<const Core> core_;
  std::shared_ptr<const std::string> name_;
  // Fields added by With(), already encoded as JSON members ("k":v,...).
  std::shared_ptr<const std::string> fields_;
};

// Builds a logger from `config`, writing to `fd` (standard error by default).
// Errors: "[logger] failed to parse log level: ..." and
// "[logger] failed to build logger: ..." for a missing or unknown encoding.
Result<Logger> NewLogger(const Config& config, int fd = 2);

// Builds the service logger from its settings (a fresh node ID, APP_VERSION
// as the version), stores it in the process-wide slot and returns it.
// Errors: "can't create logger: <cause>".
Result<Logger> InitLogger(std::string_view level, std::string_view encoding, bool development,
                          bool disable_caller, bool disable_stacktrace,
                          std::string_view request_id_field_name, bool write_to_file,
                          std::string_view write_to_file_path, std::string_view app_name);

// The process-wide logger slot; holds a logger that writes nothing until set.
void SetGlobal(const Logger& logger);
Logger Global();

Context ContextWithLogger(const Context& ctx, const Logger& logger);
// The context's logger, or the process-wide logger when it carries none.
Logger LoggerFromContext(const Context& ctx);

}  // namespace pkg::logger
