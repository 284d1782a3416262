/*
 * Accepts TCP connections and serves HTTP/1.x on them, over TLS when a context is given. Each
 * connection is a Session bound to one io_context with one thread, so its state needs no lock; the
 * handler chain runs on the worker pool and reaches that state through posted work. A session
 * cycles through parsing a head, dispatching, answering and draining the unread body, or it
 * lingers and closes. Listener::Open binds, Start launches the threads, Wait blocks until a stop
 * or failure, and Stop closes the sessions, waits for the workers and joins the threads.
 */
#include "pkg/api/http/listener.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "pkg/api/http/tls_context.h"
#include "pkg/api/http/worker_pool.h"
#include "pkg/core/format.h"
#include "pkg/tools/errors.h"

namespace pkg::api::httpserver {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Space prepared for one socket read. A read may start just below kReadAhead, so the buffer can
// overshoot that mark by nearly this much.
constexpr size_t kReadChunk = 16 * 1024;
// Bytes read ahead of the handler while a chain runs; reading pauses beyond.
constexpr size_t kReadAhead = 64 * 1024;
// How long a closing connection keeps reading (and discarding) after its
// last answer, so that unread request bytes do not turn the close into a
// reset that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);

// "Date" value of the current second, cached per thread.
std::string_view HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Per-thread storage spares the I/O threads a lock. The returned view points into it and changes
  // with a later call on the same thread, so callers copy it at once.
  thread_local time_t last = -1;
  thread_local char text[32];
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
             tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return text;
}

// Appends a header line; CR and LF inside a name or value become blanks so
// that no value can start a header or a message of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // Only the bytes appended here are scanned, and before the line's own CRLF is added: a value
  // "a\r\nb" goes out as "a", two blanks and "b" on one line.
  size_t from = out.size();
  out.append(name).append(": ").append(value);
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

void AppendStatusLine(std::string& out, int status) {
  char num[8];
  auto r = std::to_chars(num, num + sizeof num, status);
  out.append("HTTP/1.1 ").append(num, r.ptr).push_back(' ');
  out.append(tools::StatusText(status)).append("\r\n");
}

// HTTP gives 1xx, 204 and 304 answers no body; a client would take body bytes sent after such a
// head for the start of the next answer.
bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A plain answer of the transport itself (malformed requests).
std::string SimpleAnswer(int status) {
  std::string text = std::to_string(status) + " " + std::string(tools::StatusText(status));
  std::string out;
  AppendStatusLine(out, status);
  AppendField(out, "Date", HTTPDate());
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  AppendField(out, "Content-Length", std::to_string(text.size()));
  out.append("\r\n").append(text);
  return out;
}

// Bytes received and not yet parsed. Unlike Beast's flat_buffer, consume()
// never moves or rewinds storage, so the connection can parse (and consume)
// while a read into the prepared space is still in flight; storage is only
// compacted or grown by prepare(), which runs when no read is pending.
class RecvBuffer {
 public:
  net::const_buffer data() const { return {buf_.get() + head_, tail_ - head_}; }
  const char* begin() const { return buf_.get() + head_; }
  size_t size() const { return tail_ - head_; }
  size_t capacity() const { return cap_; }
  // Clamped so that head_ never passes tail_. Leaving tail_ alone is what lets a read in flight
  // land directly behind the older bytes.
  void consume(size_t n) { head_ += std::min(n, size()); }
  void commit(size_t n) { tail_ += n; }

  // Moves unread bytes to the front and grows only if the tail is still too short, at least
  // doubling. With cap_ 16384, 10000 unread bytes and n 16384, the new capacity is max(32768,
  // 26384) = 32768. Pointers taken earlier from data() or begin() are invalid afterwards.
  net::mutable_buffer prepare(size_t n) {
    const size_t used = size();
    if (head_ > 0) {
      if (used > 0) std::memmove(buf_.get(), buf_.get() + head_, used);
      head_ = 0;
      tail_ = used;
    }
    if (cap_ - tail_ < n) {
      size_t cap = std::max(cap_ * 2, tail_ + n);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (used > 0) std::memcpy(grown.get(), buf_.get(), used);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    return {buf_.get() + tail_, n};
  }

  // Frees large storage once it is empty (after a big request head).
  void shrink(size_t keep) {
    if (size() == 0 && cap_ > keep) {
      buf_.reset();
      cap_ = head_ = tail_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// One body read requested by a worker, completed on the connection's thread.
struct BodyOp {
  // The op lives on the worker's stack. The connection's thread fills in the result first and
  // releases the semaphore last, and must not touch the op after that.
  std::span<char> dst;
  Result<size_t> result{size_t{0}};
  std::binary_semaphore done{0};
};

}  // namespace

// What the listener needs of a connection whatever its protocol. Pending handlers share ownership
// through shared_from_this(), so a connection ends once none of them is left; the BodySource side
// serves reads coming from a worker.
class SessionBase : public BodySource, public std::enable_shared_from_this<SessionBase> {
 public:
  ~SessionBase() override = default;
  virtual void Start() = 0;
  // Closes the connection; on the connection's thread.
  virtual void Close() = 0;
  // Work that touches the connection from another thread, such as Close() during a stop, has to be
  // posted here.
  virtual net::io_context& context() = 0;
};

// State shared by the listener and its connections. Sessions and posted handlers refer to it by
// plain reference or pointer, so it has to outlive them all.
struct Listener::Impl {
  Impl(const Server& s, ServeOptions o) : server(s), options(o) {}

  const Server& server;
  ServeOptions options;
  std::shared_ptr<TLSContext> tls;
  std::string address;

  // Live connections, for Stop(). Declared before the I/O contexts so that
  // connections destroyed with a context can still unregister.
  std::mutex sessions_mu;
  // Weak, because a strong pointer would keep finished connections alive; the raw key lets a
  // destructor erase its entry when no shared pointer can be made any more.
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  std::unique_ptr<WorkerPool> pool;
  // One thread runs each context, which makes the handlers of one connection run one after the
  // other.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keep run() from returning while a context has no connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
  // Changed by Accept() alone, on the thread of contexts[0], hence no lock.
  size_t next_context = 0;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::optional<Error> failure;

  void Accept();
  void OnAccepted(net::io_context& ctx, tcp::socket socket);
  void Fail(Error e);
  void Forget(SessionBase* s) {
    std::lock_guard lock(sessions_mu);
    sessions.erase(s);
  }
};

namespace {

// One HTTP/1.x connection. phase_ decides what incoming bytes are used for, and reading_ and
// writing_ hold it to one read and one write in flight. Handlers capture Self(), so the session
// lives while any is pending. Once started, everything except Read() and the job submitted by
// Dispatch() must run on the thread of ctx_.
template <bool kTLS>
class Session final : public SessionBase {
  using Stream = std::conditional_t<kTLS, net::ssl::stream<tcp::socket>, tcp::socket>;

 public:
  Session(Listener::Impl& l, net::io_context& ctx, tcp::socket socket)
      : l_(l), ctx_(ctx), stream_(MakeStream(l, std::move(socket))), timer_(ctx), linger_(ctx) {
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      // A dual-stack socket reports an IPv4 client as an IPv4-mapped IPv6 address; it is turned
      // back here so that handlers see the plain dotted form.
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_addr_ = addr.to_string();
      remote_port_ = ep.port();
    }
  }
  ~Session() override { l_.Forget(this); }

  net::io_context& context() override { return ctx_; }

  void Start() override {
    if constexpr (kTLS) {
      phase_ = Phase::kHandshake;
      ArmTimer();
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = Self()](error_code ec) { self->OnHandshake(ec); });
    } else {
      BeginRequest();
    }
  }

  void Close() override {
    // Several paths can end here, such as a write error and then Stop(); the first call does the
    // work, and handlers that complete later see kClosed and return.
    if (phase_ == Phase::kClosed) return;
    const bool handling = phase_ == Phase::kHandling;
    phase_ = Phase::kClosed;
    // Invalidates a timer handler that was already queued and that cancel() can no longer recall.
    ++timer_gen_;
    timer_.cancel();
    linger_.cancel();
    error_code ec;
    Socket().close(ec);
    if (handling) cancel_();
    // A worker may be blocked in Read(); without this it would never wake, and WaitIdle() in
    // Stop() would never return.
    if (body_op_) FinishBody(Fail(ErrUnexpectedEOF()));
  }

  // Called by the worker running the chain.
  Result<size_t> Read(std::span<char> dst) override {
    // The op is passed by reference although it is a local: acquire() holds this frame until the
    // connection's thread has released it. Calling Read() on that same thread would deadlock,
    // since the posted handler could not run.
    BodyOp op;
    op.dst = dst;
    net::post(ctx_, [self = Self(), &op] { self->StartBodyRead(&op); });
    op.done.acquire();
    return std::move(op.result);
  }

 private:
  enum class Phase { kHandshake, kHeader, kHandling, kDraining, kLingering, kClosed };

  struct Outgoing {
    std::string head;
    std::string body;
    bool response;  // the answer of the current request (not a 100 Continue)
  };

  static Stream MakeStream(Listener::Impl& l, tcp::socket socket) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), l.tls->ctx);
    } else {
      (void)l;
      return socket;
    }
  }

  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // ---- timers ----

  void ArmTimer() {
    // Each wait remembers its generation and acts only if it is still the latest. If arming gives
    // 5 and DisarmTimer() makes it 6, the wait of generation 5 fires without effect.
    const uint64_t gen = ++timer_gen_;
    // One limit covers the TLS handshake, and one covers the idle time before a request together
    // with its whole head. Arriving bytes do not extend it, so a head sent byte by byte still runs
    // out of time.
    timer_.expires_after(l_.options.header_timeout);
    timer_.async_wait([self = Self(), gen](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->OnHeaderTimeout();
    });
  }
  // The pending wait stays and is ignored when it fires; re-arming replaces it.
  void DisarmTimer() { ++timer_gen_; }

  void OnHeaderTimeout() {
    if (phase_ == Phase::kHeader || phase_ == Phase::kHandshake) Close();
  }

  // ---- reading ----

  void EnsureRead() {
    // During the handshake the TLS stream does its own reading, and a second read must not overlap
    // one in flight.
    if (reading_ || eof_ || phase_ == Phase::kClosed || phase_ == Phase::kHandshake) return;
    // While nobody waits for body bytes the backlog is capped. A waiting read has to go on
    // regardless, since the parser may need more input to make progress. Below the cap reading
    // continues unasked, which is how OnRead() learns of a hang-up.
    if (phase_ == Phase::kHandling && body_op_ == nullptr && buf_.size() >= kReadAhead) return;
    reading_ = true;
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = Self()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    reading_ = false;
    if (phase_ == Phase::kClosed) return;
    // Committed even on an error, where n may be 0. The end is only noted in eof_, so that a head
    // or body part already received is used before the phases act on it.
    buf_.commit(n);
    if (ec) eof_ = true;
    switch (phase_) {
      case Phase::kHeader:
        ParseHeader();
        break;
      case Phase::kHandling:
        if (body_op_) PumpBody();
        // The client went away while its request runs: stop the request's
        // outgoing work.
        if (eof_ && !handled_) cancel_();
        EnsureRead();
        break;
      case Phase::kDraining:
        Drain();
        break;
      case Phase::kLingering:
        buf_.consume(buf_.size());
        if (eof_) {
          Close();
        } else {
          EnsureRead();
        }
        break;
      case Phase::kHandshake:
      case Phase::kClosed:
        break;
    }
  }

  void OnHandshake(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Close();
      return;
    }
    BeginRequest();
  }

  // ---- request head ----

  void BeginRequest() {
    phase_ = Phase::kHeader;
    parser_.emplace();
    parser_->header_limit(l_.options.max_header_bytes);
    // Lifts the parser's own default cap on request bodies, which would make larger uploads fail
    // inside put().
    parser_->body_limit(boost::none);
    expect_continue_ = false;
    continue_sent_ = false;
    close_after_ = false;
    body_failed_ = false;
    handled_ = false;
    drained_ = 0;
    cancel_ = {};
    buf_.shrink(4 * kReadAhead);
    ArmTimer();
    // Parsing is tried before any read, because a pipelined request may already be complete in
    // buf_ and the client may send nothing more.
    ParseHeader();
  }

  void ParseHeader() {
    if (buf_.size() > 0) {
      // Empty lines before a request line are ignored.
      if (!parser_->got_some()) {
        const char* data = buf_.begin();
        size_t skip = 0;
        while (skip < buf_.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
        buf_.consume(skip);
      }
      if (buf_.size() > 0) {
        error_code ec;
        size_t n = parser_->put(buf_.data(), ec);
        buf_.consume(n);
        // A head split over several reads gives need_more, the normal case: this method runs again
        // after the next read.
        if (ec && ec != bhttp::error::need_more) {
          Reject(ec == bhttp::error::header_limit  ? 431
                 : ec == bhttp::error::bad_version ? 505
                                                   : 400);
          return;
        }
        if (parser_->is_header_done()) {
          DisarmTimer();
          Dispatch();
          return;
        }
      }
    }
    // Whether the client left between requests or in the middle of a head, there is no request to
    // answer.
    if (eof_) {
      Close();
      return;
    }
    EnsureRead();
  }

  // Answers a request that cannot be served and closes the connection.
  void Reject(int status) {
    // Takes the state of a request whose chain has returned, so that the usual write path finishes
    // the job: OnWritten() sees a response and close_after_ leads to Linger(). With handled_ set,
    // OnRead() does not try to cancel a chain that never started.
    DisarmTimer();
    phase_ = Phase::kHandling;
    handled_ = true;
    close_after_ = true;
    Enqueue(SimpleAnswer(status), {}, true);
    EnsureRead();
  }

  void Dispatch() {
    auto& msg = parser_->get();
    // HTTP/1.1 makes Host mandatory, HTTP/1.0 does not.
    if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
      Reject(400);
      return;
    }
    phase_ = Phase::kHandling;
    keep_alive_ = msg.keep_alive();
    http10_ = msg.version() == 10;
    head_ = msg.method() == bhttp::verb::head;
    // Lets one put() run on through several body pieces, such as chunks. It is set only now
    // because ParseHeader() relies on the parser stopping at the end of the head.
    parser_->eager(true);

    Request::Init init;
    init.method = std::string(msg.method_string());
    init.target = std::string(msg.target());
    init.protocol = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    init.header.reserve(16);
    for (const auto& f : msg) init.header.Add(std::string(f.name_string()), std::string(f.value()));
    init.remote_addr = remote_addr_;
    init.remote_port = remote_port_;
    if (parser_->chunked()) {
      init.content_length = -1;
    } else if (auto len = parser_->content_length()) {
      init.content_length = static_cast<int64_t>(*len);
    }
    if (!parser_->is_done()) {
      // Set only when a body is still to come; a request without one is done after its head, gets
      // no source and never triggers a 100 Continue. The pointer is plain, and the Self() held by
      // the submitted job keeps it valid while the chain runs.
      init.body = this;
      auto it = msg.find(bhttp::field::expect);
      expect_continue_ = it != msg.end() && EqualsIgnoreCase(it->value(), "100-continue");
    }
    auto [ctx, cancel] = Context::Background().WithCancel();
    init.context = std::move(ctx);
    // The session keeps one copy for a hang-up or Close(), and the job takes another to end the
    // context when the chain returns.
    cancel_ = cancel;

    auto req = std::make_unique<Request>(std::move(init));
    l_.pool->Submit([self = Self(), req = std::move(req), cancel]() mutable {
      self->l_.server.Handle(*req);
      // Work started for the request ends with it.
      cancel();
      // Fetched first, because self is moved into the handler posted by the next statement. The
      // request moves along with it, so the worker and this thread never use it at the same time.
      net::io_context& ctx = self->ctx_;
      net::post(
          ctx, [self = std::move(self), req = std::move(req)]() mutable { self->OnHandled(*req); });
    });
    EnsureRead();
  }

  // ---- request body ----

  void StartBodyRead(BodyOp* op) {
    // The read was posted from another thread and may arrive after Close(). It still has to be
    // completed here, or its worker would stay blocked.
    if (phase_ != Phase::kHandling || handled_) {
      op->result = Fail(ErrUnexpectedEOF());
      op->done.release();
      return;
    }
    body_op_ = op;
    // Sent at the first read only, so a chain that refuses a request without reading spares the
    // client the upload. The false marks it as no final answer, which keeps OnWritten() from
    // moving on to the next request.
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      Enqueue("HTTP/1.1 100 Continue\r\n\r\n", {}, false);
    }
    PumpBody();
  }

  void FinishBody(Result<size_t> result) {
    // body_op_ is cleared before the release: once the worker wakes, the op's stack frame may be
    // gone and the next read may already be posted.
    BodyOp* op = std::exchange(body_op_, nullptr);
    op->result = std::move(result);
    op->done.release();
  }

  // Moves body bytes from the buffer into the pending read, or waits for more.
  void PumpBody() {
    // A result of 0 bytes tells the reader that the body has ended.
    if (parser_->is_done()) {
      FinishBody(size_t{0});
      return;
    }
    if (buf_.size() > 0) {
      auto& body = parser_->get().body();
      // The parser writes straight into the worker's span and lowers body.size by what it stored:
      // with a span of 4096 and 3000 left over, got is 1096.
      body.data = body_op_->dst.data();
      body.size = body_op_->dst.size();
      error_code ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      const size_t got = body_op_->dst.size() - body.size;
      // The span belongs to the worker and is not valid beyond this read, so the parser must not
      // keep it.
      body.data = nullptr;
      body.size = 0;
      // need_buffer means that the span is full and need_more that the input ran out; both are
      // ordinary.
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        body_failed_ = true;
        FinishBody(Fail(ErrMalformedBody()));
        return;
      }
      // The input may have held framing only, such as a chunk-size line. Finishing with 0 then
      // would look like the end of the body, so more is read instead.
      if (got > 0 || parser_->is_done()) {
        FinishBody(got);
        return;
      }
    }
    if (eof_) {
      body_failed_ = true;
      FinishBody(Fail(ErrUnexpectedEOF()));
      return;
    }
    EnsureRead();
  }

  // Reads and discards what the handler left of the body, then goes on with
  // the next request; closes when there is too much or it is malformed.
  void Drain() {
    // Never looked at, so the connections of one thread can share it.
    thread_local char scratch[kReadChunk];
    while (buf_.size() > 0 && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = scratch;
      body.size = sizeof scratch;
      error_code ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      // Adds up over all calls for this request until BeginRequest() resets it, so a slowly sent
      // body meets the same limit as one that arrives at once.
      drained_ += sizeof scratch - body.size;
      body.data = nullptr;
      body.size = 0;
      if ((ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) ||
          drained_ > l_.options.max_drain_bytes) {
        Close();
        return;
      }
      // The parser took nothing and needs more input; another round with the same bytes would
      // spin.
      if (n == 0) break;
    }
    if (parser_->is_done()) {
      BeginRequest();
      return;
    }
    if (eof_) {
      Close();
      return;
    }
    EnsureRead();
  }

  // ---- answer ----

  void OnHandled(Request& req) {
    // The connection was closed while the chain ran, so its answer is dropped.
    if (phase_ != Phase::kHandling) return;
    handled_ = true;
    // After a broken or cut-off body the start of the next request cannot be found, so the
    // connection cannot be used again.
    if (!keep_alive_ || body_failed_) close_after_ = true;
    if (!parser_->is_done()) {
      if (expect_continue_ && !continue_sent_) {
        // The client has not sent the body and may or may not send it now.
        close_after_ = true;
      } else if (!parser_->chunked()) {
        // When the rest is known to exceed what Drain() accepts, the answer can announce the close
        // now. A chunked body has no known rest, so there Drain() decides while reading.
        auto left = parser_->content_length_remaining();
        if (left && *left > l_.options.max_drain_bytes) close_after_ = true;
      }
    }
    Response& res = req.response();
    // Status 0 means that the chain set none.
    const int status = res.status() == 0 ? 200 : res.status();
    std::string head;
    head.reserve(256);
    AppendStatusLine(head, status);
    for (const auto& [name, value] : res.header()) {
      // These four are left to the transport, which writes its own below; a second copy from a
      // handler could contradict the framing really sent.
      if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Connection") ||
          EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Date")) {
        continue;
      }
      AppendField(head, name, value);
    }
    AppendField(head, "Date", HTTPDate());
    std::string body;
    if (BodyAllowed(status)) {
      char num[24];
      auto r = std::to_chars(num, num + sizeof num, res.size());
      AppendField(head, "Content-Length", std::string_view(num, r.ptr));
      // A HEAD answer states the length but carries no body, as the client would read one as the
      // next answer.
      if (!head_) body = res.TakeBody();
    }
    if (close_after_) {
      AppendField(head, "Connection", "close");
    } else if (http10_) {
      // HTTP/1.1 connections stay open by default, while an HTTP/1.0 client has to be told.
      AppendField(head, "Connection", "keep-alive");
    }
    head.append("\r\n");
    Enqueue(std::move(head), std::move(body), true);
  }

  // Keeps answers in order and writes one at a time, since writes on one stream must not overlap:
  // a final answer queued behind a 100 Continue waits for OnWritten().
  void Enqueue(std::string head, std::string body, bool response) {
    out_.push_back(Outgoing{std::move(head), std::move(body), response});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    // async_write only borrows these strings. The entry stays in place until OnWritten() pops it,
    // because push_back on a deque does not move existing elements.
    const Outgoing& o = out_.front();
    std::array<net::const_buffer, 2> bufs{net::buffer(o.head), net::buffer(o.body)};
    net::async_write(stream_, bufs,
                     [self = Self()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(error_code ec) {
    writing_ = false;
    // Copied out before pop_front() destroys the entry.
    const bool response = out_.front().response;
    out_.pop_front();
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Close();
      return;
    }
    if (!out_.empty()) WriteNext();
    if (response) OnAnswered();
  }

  void OnAnswered() {
    // The next request starts only after this answer is written, so pipelined requests are served
    // one by one and in order.
    if (close_after_) {
      Linger();
      return;
    }
    if (!parser_->is_done()) {
      phase_ = Phase::kDraining;
      Drain();
      return;
    }
    BeginRequest();
  }

  void Linger() {
    phase_ = Phase::kLingering;
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    // If the client has already closed its side, or the socket is broken, there is nothing to wait
    // for.
    if (ec || eof_) {
      Close();
      return;
    }
    // OnRead() discards what still arrives; the end of the stream or the timer closes the
    // connection, whichever comes first.
    buf_.consume(buf_.size());
    linger_.expires_after(kLingerTime);
    linger_.async_wait([self = Self()](error_code ec) {
      if (!ec) self->Close();
    });
    EnsureRead();
  }

  Listener::Impl& l_;
  net::io_context& ctx_;
  Stream stream_;
  net::steady_timer timer_;
  net::steady_timer linger_;
  uint64_t timer_gen_ = 0;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;

  RecvBuffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Phase phase_ = Phase::kHeader;
  bool reading_ = false;
  bool eof_ = false;  // the peer closed its side or reading failed
  bool writing_ = false;
  std::deque<Outgoing> out_;

  // The current request.
  Context::CancelFunc cancel_;
  BodyOp* body_op_ = nullptr;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool close_after_ = false;
  bool body_failed_ = false;
  bool handled_ = false;  // the chain has returned
  uint64_t drained_ = 0;
};

// Errors that pass by themselves or concern one client only. ENFILE is the system-wide counterpart
// of no_descriptors, and connection_aborted means that a client left before it was accepted.
bool TransientAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec.value() == ENFILE ||
         ec == net::error::connection_aborted;
}

// Splits "host:port"; the host may be empty or a bracketed IPv6 literal.
Result<tcp::endpoint> ResolveAddress(net::io_context& ctx, std::string_view address) {
  // Splits at the last colon: "[::1]:8080" gives the host "[::1]" and port 8080. A bare "::1"
  // gives the host ":" and port 1, and is refused below for its colon.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so comparing ptr with the end is what refuses "80x";
  // an empty port fails with an error code.
  if (perr != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    return Fail(Sprintf("invalid port %q", port_text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("too many colons in address");
  }
  // ":8080" means every interface; Open() makes this IPv6 socket accept IPv4 as well, or falls
  // back to IPv4.
  if (host.empty()) return tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port));
  error_code ec;
  auto addr = net::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(addr, static_cast<uint16_t>(port));
  tcp::resolver resolver(ctx);
  // Blocks while the name is looked up, and only the first address found is used.
  auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
  if (ec || results.empty()) return Fail("lookup " + std::string(host) + ": " + ec.message());
  return results.begin()->endpoint();
}

}  // namespace

void Listener::Impl::Accept() {
  // Deals connections out in turn: four contexts give 0, 1, 2, 3, 0. The new socket belongs to
  // ctx, while the handler itself runs on contexts[0] with the acceptor.
  net::io_context& ctx = *contexts[next_context++ % contexts.size()];
  acceptor->async_accept(ctx, [this, &ctx](error_code ec, tcp::socket socket) {
    // Stop() has closed the acceptor, so no further accept is started.
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      if (!TransientAcceptError(ec)) {
        // Accepting ends here; the recorded failure wakes Wait(), while open connections go on.
        Fail(Error("accept tcp " + address + ": " + ec.message()));
        return;
      }
      // Out of descriptors or memory for a moment: wait and go on.
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](error_code ec) {
        if (!ec) Accept();
      });
      return;
    }
    OnAccepted(ctx, std::move(socket));
    Accept();
  });
}

void Listener::Impl::OnAccepted(net::io_context& ctx, tcp::socket socket) {
  error_code ec;
  // Otherwise a small answer could be held back until earlier data is acknowledged. A failure
  // costs only speed and is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<SessionBase> s;
  if (tls) {
    s = std::make_shared<Session<true>>(*this, ctx, std::move(socket));
  } else {
    s = std::make_shared<Session<false>>(*this, ctx, std::move(socket));
  }
  {
    std::lock_guard lock(sessions_mu);
    sessions.emplace(s.get(), s);
  }
  // Start() has to run on the connection's own thread. The captured pointer keeps the session
  // alive until its own handlers do, as the map holds it only weakly.
  net::post(ctx, [s] { s->Start(); });
}

void Listener::Impl::Fail(Error e) {
  std::lock_guard lock(state_mu);
  // The first failure is kept, as later ones may be mere consequences.
  if (!failure) failure = std::move(e);
  state_cv.notify_all();
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Listener>> Listener::Open(const Server& server, std::string_view address,
                                                 std::shared_ptr<TLSContext> tls,
                                                 const ServeOptions& options) {
  // Binds and listens but runs nothing yet: clients that connect before Start() wait in the
  // system's queue. On an early return impl is destroyed and closes whatever was opened.
  auto impl = std::make_unique<Impl>(server, options);
  impl->address = std::string(address);
  impl->tls = std::move(tls);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t io_threads = options.io_threads ? options.io_threads : cores;
  for (size_t i = 0; i < io_threads; ++i) {
    // The hint 1 tells Asio that a single thread runs this context.
    impl->contexts.push_back(std::make_unique<net::io_context>(1));
  }
  auto fail = [&](std::string_view op, const std::string& reason) {
    return pkg::Fail("listen tcp " + std::string(address) + ": " + std::string(op) + reason);
  };
  auto endpoint = ResolveAddress(*impl->contexts[0], address);
  if (!endpoint) return fail("", endpoint.error().Text());

  impl->acceptor.emplace(*impl->contexts[0]);
  tcp::acceptor& acc = *impl->acceptor;
  error_code ec;
  acc.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 on this host: every interface over IPv4.
    *endpoint = tcp::endpoint(net::ip::address_v4::any(), endpoint->port());
    acc.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("socket: ", ec.message());
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // Some systems make IPv6 sockets refuse IPv4 by default. A failure is ignored, and IPv6 is
    // then still served.
    acc.set_option(net::ip::v6_only(false), ec);
  }
  // Has to come before bind(); it lets a restarted service take its port while old connections are
  // still in TIME_WAIT.
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(*endpoint, ec);
  if (ec) return fail("bind: ", ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec.message());
  impl->accept_retry.emplace(*impl->contexts[0]);

  WorkerPool::Sizing sizing;
  // A setting of 0 selects the number of cores.
  sizing.min_threads = options.min_workers ? options.min_workers : cores;
  sizing.eager_threads = options.eager_workers ? options.eager_workers : cores;
  sizing.max_threads = options.max_workers;
  sizing.tick = options.grow_tick;
  impl->pool = std::make_unique<WorkerPool>(sizing);
  server.Build();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::port() const {
  // Asks the socket rather than the address text, so port 0 gives the port that the system chose.
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

const Server& Listener::server() const { return impl_->server; }

void Listener::Start() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.state_mu);
    if (im.started) return;
    im.started = true;
  }
  // Guards come before the threads, since run() returns at once on a context without work and its
  // thread would end.
  for (auto& ctx : im.contexts) im.guards.push_back(net::make_work_guard(*ctx));
  // Posted, so that the acceptor is used on the thread of contexts[0] alone.
  net::post(*im.contexts[0], [&im] { im.Accept(); });
  for (auto& ctx : im.contexts) {
    im.threads.emplace_back([&im, c = ctx.get()] {
      for (;;) {
        // An exception thrown by a handler leaves run(), which may simply be entered again. The
        // failure is recorded for Wait(), while the thread keeps serving its other connections.
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          im.Fail(Error(std::string("http server: ") + e.what()));
        }
      }
    });
  }
}

Status Listener::Wait() {
  Impl& im = *impl_;
  std::unique_lock lock(im.state_mu);
  // The predicate also covers a stop or failure that came before this call. When both have
  // happened, the failure is returned.
  im.state_cv.wait(lock, [&] { return im.stopping || im.failure.has_value(); });
  if (im.failure) return pkg::Fail(*im.failure);
  return Ok();
}

void Listener::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.state_mu);
    // The destructor calls Stop() as well, so a call after an explicit stop is normal.
    if (im.stopped) return;
    im.stopped = true;
    im.stopping = true;
  }
  im.state_cv.notify_all();
  // Never started: no thread would run the work posted below.
  if (im.threads.empty()) return;
  // No new connections; close the live ones (this cancels running requests
  // and fails their body reads).
  net::post(*im.contexts[0], [&im] {
    error_code ec;
    im.acceptor->close(ec);
    im.accept_retry->cancel();
  });
  // Strong pointers are collected under the lock and dropped outside it: if one were the last, the
  // session's destructor would call Forget(), which takes the same mutex.
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(im.sessions_mu);
    for (auto& [ptr, weak] : im.sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) net::post(s->context(), [s] { s->Close(); });
  live.clear();
  // Running chains finish while the I/O threads still serve their reads.
  im.pool->WaitIdle();
  // Comes after WaitIdle(), because a worker blocked in Read() is woken by its connection's
  // thread.
  for (auto& ctx : im.contexts) ctx->stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  im.guards.clear();
}

Listener::~Listener() {
  Stop();
  // Workers are idle; join them before the I/O contexts go.
  impl_->pool.reset();
}

}  // namespace pkg::api::httpserver
