/*
 * Serves one HTTP/1.x connection as a state machine driven by asio completions on the connection's
 * thread. Socket bytes land in buf_, a Beast parser takes the head from them, and the request goes
 * to the worker pool; the finished request is posted back, turned into an answer and queued for
 * writing. The worker pulls body bytes by posting a BodyOp and blocking until it is filled. phase_
 * decides what a finished read means. The next request starts after the current answer is written
 * and its leftover body drained, which keeps answers in order.
 */
#include "pkg/api/http/session.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <deque>
#include <optional>
#include <semaphore>
#include <type_traits>

#include "pkg/api/http/listener_impl.h"
#include "pkg/api/http/recv_buffer.h"
#include "pkg/api/http/tls_context.h"
#include "pkg/api/http/wire.h"

namespace pkg::api::httpserver {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using wire::AppendField;
using wire::AppendStatusLine;
using wire::BodyAllowed;
using wire::HTTPDate;
using wire::SimpleAnswer;

constexpr size_t kReadChunk = 16 * 1024;
// Bytes read ahead of the handler while a chain runs; reading pauses beyond.
constexpr size_t kReadAhead = 64 * 1024;
// How long a closing connection keeps reading (and discarding) after its
// last answer, so that unread request bytes do not turn the close into a
// reset that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);

// One body read requested by a worker, completed on the connection's thread.
struct BodyOp {
  // Points at the memory passed to Read, which stays valid because the worker is blocked on done
  // for the whole operation.
  std::span<char> dst;
  Result<size_t> result{size_t{0}};
  // Releasing this must be the last access to the op: it lives on the stack of Read and may be
  // gone as soon as the worker wakes.
  std::binary_semaphore done{0};
};

// The connection state has no lock. It belongs to the thread running ctx_, and the worker side
// crosses over with net::post. Pending operations capture Self(), so the session lives at least
// until their handlers have run.
template <bool kTLS>
class Session final : public SessionBase {
  using Stream = std::conditional_t<kTLS, net::ssl::stream<tcp::socket>, tcp::socket>;

 public:
  Session(Listener::Impl& l, net::io_context& ctx, tcp::socket socket)
      : l_(l), ctx_(ctx), stream_(MakeStream(l, std::move(socket))), timer_(ctx), linger_(ctx) {
    // The peer may already be gone here; the address then stays empty and the port 0, and the
    // failure surfaces at the first read or handshake.
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      // An IPv4 client on a dual-stack socket appears as a v4-mapped IPv6 address; unwrapping it
      // gives handlers the plain IPv4 form.
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_addr_ = addr.to_string();
      remote_port_ = ep.port();
    }
  }
  // Uses the listener, so the listener must outlive its sessions, including those kept alive by a
  // handler that is still pending.
  ~Session() override { l_.Forget(this); }

  net::io_context& context() override { return ctx_; }

  void Start() override {
    if constexpr (kTLS) {
      // The handshake runs under the header timeout; BeginRequest then arms a fresh one for the
      // first request head.
      phase_ = Phase::kHandshake;
      ArmTimer();
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = Self()](error_code ec) { self->OnHandshake(ec); });
    } else {
      BeginRequest();
    }
  }

  void Close() override {
    if (phase_ == Phase::kClosed) return;
    const bool handling = phase_ == Phase::kHandling;
    // Set before anything is cancelled, so that handlers completing with an abort error find
    // kClosed and return without touching the connection. It also makes a second Close a no-op.
    phase_ = Phase::kClosed;
    ++timer_gen_;
    timer_.cancel();
    linger_.cancel();
    error_code ec;
    Socket().close(ec);
    if (handling) cancel_();
    // A worker blocked in Read has nobody else to wake it once the socket is closed, so its read
    // is failed here.
    if (body_op_) FinishBody(Fail(ErrUnexpectedEOF()));
  }

  // Called by the worker running the chain.
  Result<size_t> Read(std::span<char> dst) override {
    BodyOp op;
    op.dst = dst;
    // Capturing op by reference works because this call does not return before the op is done.
    // Calling Read on the connection's own thread would deadlock, as that thread has to run the
    // posted function.
    net::post(ctx_, [self = Self(), &op] { self->StartBodyRead(&op); });
    op.done.acquire();
    return std::move(op.result);
  }

 private:
  // A request goes from kHeader to kHandling, then back to kHeader, through kDraining if body is
  // left over. A connection to be closed goes through kLingering after its answer; kHandshake
  // occurs with TLS only.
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

  // Needs an owning shared_ptr, so it cannot be used in the constructor; that is why the first
  // operation begins in Start.
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // ---- timers ----

  void ArmTimer() {
    // Cancelling cannot recall a handler that is already queued, so each wait remembers its
    // generation. If a wait was armed as 1 and DisarmTimer moved the counter to 2, its handler
    // sees 1 != 2 and does nothing.
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(l_.options.header_timeout);
    timer_.async_wait([self = Self(), gen](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->OnHeaderTimeout();
    });
  }
  // The pending wait stays and is ignored when it fires; re-arming replaces it.
  void DisarmTimer() { ++timer_gen_; }

  void OnHeaderTimeout() {
    // Also ends idle keep-alive connections, because the timer is armed while waiting for the next
    // request head.
    if (phase_ == Phase::kHeader || phase_ == Phase::kHandshake) Close();
  }

  // ---- reading ----

  void EnsureRead() {
    // At most one read is outstanding, since its target memory is inside buf_. Callers can
    // therefore ask for a read freely.
    if (reading_ || eof_ || phase_ == Phase::kClosed || phase_ == Phase::kHandshake) return;
    // The size is tested before the read, so at 65535 buffered bytes one more read still starts. A
    // waiting body read overrides the pause; a later PumpBody, Drain, ParseHeader or Linger
    // resumes reading.
    if (phase_ == Phase::kHandling && body_op_ == nullptr && buf_.size() >= kReadAhead) return;
    reading_ = true;
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = Self()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    // Cleared first, because the branches below may start the next read.
    reading_ = false;
    if (phase_ == Phase::kClosed) return;
    buf_.commit(n);
    // Only recorded here: bytes that arrived earlier are still parsed, and the phase code looks at
    // eof_ once the buffer yields nothing more.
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
        // Keeps a read pending while the chain runs, which is how a disconnect is noticed. If
        // PumpBody has already started one, this does nothing.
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
    // A Beast parser handles a single message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(l_.options.max_header_bytes);
    // The body is passed on in pieces, not stored, so the parser's own cap is lifted. What a
    // handler leaves unread is bounded by max_drain_bytes.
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
    // A pipelining client may have sent the next head already, so the buffer is parsed before
    // waiting for the socket.
    ParseHeader();
  }

  void ParseHeader() {
    if (buf_.size() > 0) {
      // Empty lines before a request line are ignored.
      if (!parser_->got_some()) {
        // Done only while the parser has consumed nothing; later on, a CR or LF is part of the
        // head and must reach the parser.
        const char* data = buf_.begin();
        size_t skip = 0;
        while (skip < buf_.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
        buf_.consume(skip);
      }
      if (buf_.size() > 0) {
        error_code ec;
        // The parser is not eager yet, so it stops after the head and leaves body bytes in buf_.
        // need_more just means that the head is incomplete.
        size_t n = parser_->put(buf_.data(), ec);
        buf_.consume(n);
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
    if (eof_) {
      Close();
      return;
    }
    EnsureRead();
  }

  // Answers a request that cannot be served and closes the connection.
  void Reject(int status) {
    DisarmTimer();
    phase_ = Phase::kHandling;
    // No chain runs for this request, so OnRead must not try to cancel one when the client
    // disconnects.
    handled_ = true;
    close_after_ = true;
    Enqueue(SimpleAnswer(status), {}, true);
    EnsureRead();
  }

  void Dispatch() {
    auto& msg = parser_->get();
    // HTTP/1.1 makes Host mandatory; a 1.0 request may omit it.
    if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
      Reject(400);
      return;
    }
    phase_ = Phase::kHandling;
    keep_alive_ = msg.keep_alive();
    http10_ = msg.version() == 10;
    head_ = msg.method() == bhttp::verb::head;
    // Lets one put run through chunk framing and data together. It must follow the head, or
    // parsing would enter the body before a destination is set.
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
      // Chunked bodies have no length known in advance, marked by -1.
      init.content_length = -1;
    } else if (auto len = parser_->content_length()) {
      init.content_length = static_cast<int64_t>(*len);
    }
    if (!parser_->is_done()) {
      // A plain pointer; the pool job holds the session through self while the handler may read
      // from it.
      init.body = this;
      auto it = msg.find(bhttp::field::expect);
      expect_continue_ = it != msg.end() && EqualsIgnoreCase(it->value(), "100-continue");
    }
    auto [ctx, cancel] = Context::Background().WithCancel();
    init.context = std::move(ctx);
    cancel_ = cancel;

    auto req = std::make_unique<Request>(std::move(init));
    l_.pool->Submit([self = Self(), req = std::move(req), cancel]() mutable {
      self->l_.server.Handle(*req);
      // Work started for the request ends with it.
      cancel();
      // Taken before the call because self is moved into the lambda there, and argument evaluation
      // order is unspecified.
      net::io_context& ctx = self->ctx_;
      net::post(
          ctx, [self = std::move(self), req = std::move(req)]() mutable { self->OnHandled(*req); });
    });
    EnsureRead();
  }

  // ---- request body ----

  void StartBodyRead(BodyOp* op) {
    // A read posted just before Close can arrive after it; failing it at once keeps the worker
    // from waiting forever.
    if (phase_ != Phase::kHandling || handled_) {
      op->result = Fail(ErrUnexpectedEOF());
      op->done.release();
      return;
    }
    body_op_ = op;
    if (expect_continue_ && !continue_sent_) {
      // Sent when the handler first asks for the body, so a handler that refuses the request
      // unread spares the client the upload.
      continue_sent_ = true;
      Enqueue("HTTP/1.1 100 Continue\r\n\r\n", {}, false);
    }
    PumpBody();
  }

  void FinishBody(Result<size_t> result) {
    BodyOp* op = std::exchange(body_op_, nullptr);
    op->result = std::move(result);
    op->done.release();
  }

  // Moves body bytes from the buffer into the pending read, or waits for more.
  void PumpBody() {
    if (parser_->is_done()) {
      // Zero bytes tells the reader that the body has ended.
      FinishBody(size_t{0});
      return;
    }
    if (buf_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = body_op_->dst.data();
      body.size = body_op_->dst.size();
      error_code ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      // The parser lowers body.size by what it stored: with a 4096-byte destination and 1096 left,
      // got is 3000.
      const size_t got = body_op_->dst.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      // need_buffer means the destination is full and need_more that the input ran out; neither is
      // a fault in the body.
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        body_failed_ = true;
        FinishBody(Fail(ErrMalformedBody()));
        return;
      }
      // Chunk framing can be consumed without yielding data. Returning 0 then would look like the
      // end of the body, so the read stays pending.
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
    // Shared by the connections of a thread, which works because its contents are discarded and
    // not used across calls.
    thread_local char scratch[kReadChunk];
    while (buf_.size() > 0 && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = scratch;
      body.size = sizeof scratch;
      error_code ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      drained_ += sizeof scratch - body.size;
      body.data = nullptr;
      body.size = 0;
      if ((ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) ||
          drained_ > l_.options.max_drain_bytes) {
        Close();
        return;
      }
      // The parser cannot advance on a partial chunk header; without this the loop would spin
      // instead of reading more.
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
    if (phase_ != Phase::kHandling) return;
    handled_ = true;
    if (!keep_alive_ || body_failed_) close_after_ = true;
    if (!parser_->is_done()) {
      if (expect_continue_ && !continue_sent_) {
        // The client has not sent the body and may or may not send it now.
        close_after_ = true;
      } else if (!parser_->chunked()) {
        // With a limit of 1000 and 5000 bytes left, the connection closes rather than draining. A
        // chunked body has no known remainder, so Drain counts it as it arrives.
        auto left = parser_->content_length_remaining();
        if (left && *left > l_.options.max_drain_bytes) close_after_ = true;
      }
    }
    Response& res = req.response();
    const int status = res.status() == 0 ? 200 : res.status();
    std::string head;
    head.reserve(256);
    AppendStatusLine(head, status);
    for (const auto& [name, value] : res.header()) {
      // The session decides framing, connection reuse and date itself; copies from the handler
      // could contradict the fields added below.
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
      // A HEAD answer states the length the body would have but carries none.
      if (!head_) body = res.TakeBody();
    }
    // HTTP/1.1 connections persist by default, so only closing is announced; a 1.0 client has to
    // be told that the connection stays open.
    if (close_after_) {
      AppendField(head, "Connection", "close");
    } else if (http10_) {
      AppendField(head, "Connection", "keep-alive");
    }
    head.append("\r\n");
    Enqueue(std::move(head), std::move(body), true);
  }

  void Enqueue(std::string head, std::string body, bool response) {
    // A deque keeps references to existing elements valid on push_back, so the buffers of a write
    // in progress are not disturbed.
    out_.push_back(Outgoing{std::move(head), std::move(body), response});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    const Outgoing& o = out_.front();
    std::array<net::const_buffer, 2> bufs{net::buffer(o.head), net::buffer(o.body)};
    net::async_write(stream_, bufs,
                     [self = Self()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(error_code ec) {
    writing_ = false;
    // Read before the pop destroys the entry.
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
    // Ends the sending side while still receiving, so the client sees the end of the answer before
    // the socket closes.
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || eof_) {
      Close();
      return;
    }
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
  // Optional so that it can be rebuilt in place for each request.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Phase phase_ = Phase::kHeader;
  bool reading_ = false;
  bool eof_ = false;  // the peer closed its side or reading failed
  bool writing_ = false;
  std::deque<Outgoing> out_;

  // The current request.
  Context::CancelFunc cancel_;
  // Not owned; null when no worker is waiting for body bytes.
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

}  // namespace

std::shared_ptr<SessionBase> NewSession(Listener::Impl& l, boost::asio::io_context& ctx,
                                        boost::asio::ip::tcp::socket socket) {
  if (l.tls) return std::make_shared<Session<true>>(l, ctx, std::move(socket));
  return std::make_shared<Session<false>>(l, ctx, std::move(socket));
}

}  // namespace pkg::api::httpserver
