#include "pkg/api/http/transport/session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <list>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "pkg/api/http/transport/h2_session.h"
#include "pkg/api/http/transport/held_body.h"
#include "pkg/api/http/transport/recv_buffer.h"
#include "pkg/api/http/transport/tls_context.h"
#include "pkg/api/http/transport/wire.h"
#include "pkg/core/strings.h"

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
// A chunked body grows its storage (and its share of the budget) by at least
// this much at a time.
constexpr size_t kChunkedStep = 64 * 1024;
// How often a request waiting for room in the body budget looks again.
constexpr auto kBudgetPoll = std::chrono::milliseconds(20);

// The ASCII-lower-case, blank-trimmed comma-separated items of every value of
// a header field.
std::vector<std::string> ListItems(const bhttp::request<bhttp::buffer_body>& msg,
                                   bhttp::field name) {
  std::vector<std::string> items;
  for (auto it = msg.find(name); it != msg.end() && it->name() == name; ++it) {
    std::string_view v = it->value();
    while (true) {
      size_t comma = v.find(',');
      items.push_back(pkg::ToLower(pkg::TrimBlanks(v.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return items;
}

// True when the head frames its body in a way that two readers could
// disagree on, which would let body bytes pass as a request of their own: a
// Transfer-Encoding whose last coding is not chunked (or that names chunked
// twice), both Transfer-Encoding and Content-Length, or Content-Length values
// that differ.
bool AmbiguousFraming(const bhttp::request<bhttp::buffer_body>& msg) {
  const bool has_te = msg.find(bhttp::field::transfer_encoding) != msg.end();
  const bool has_cl = msg.find(bhttp::field::content_length) != msg.end();
  if (has_te) {
    if (has_cl) return true;
    auto codings = ListItems(msg, bhttp::field::transfer_encoding);
    if (codings.empty() || codings.back() != "chunked") return true;
    if (std::count(codings.begin(), codings.end(), "chunked") != 1) return true;
    return false;
  }
  if (has_cl) {
    auto lengths = ListItems(msg, bhttp::field::content_length);
    for (const auto& l : lengths) {
      if (l != lengths.front()) return true;
    }
  }
  return false;
}

template <bool kTLS>
class Session final : public SessionBase {
  using Stream = std::conditional_t<kTLS, net::ssl::stream<tcp::socket>, tcp::socket>;

 public:
  Session(SharedState& shared, net::io_context& ctx, tcp::socket socket)
      : SessionBase(shared),
        ctx_(ctx),
        stream_(MakeStream(shared, std::move(socket))),
        timer_(ctx),
        body_(shared.budget()) {
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_addr_ = addr.to_string();
      remote_port_ = ep.port();
    }
  }
  ~Session() override {
    if (in_flight_) shared_.EndRequest();
    shared_.Forget(this);
  }

  net::io_context& context() override { return ctx_; }

  void Start() override {
    Guarded([&] {
      if constexpr (kTLS) {
        phase_ = Phase::kHandshake;
        ArmTimer(shared_.options().header_timeout);
        stream_.async_handshake(net::ssl::stream_base::server, [self = Self()](error_code ec) {
          self->Guarded([&] { self->OnHandshake(ec); });
        });
      } else {
        // Reads after a wait for readability (EnsureRead) must not block.
        error_code ec;
        Socket().non_blocking(true, ec);
        if (ec) {
          Close();
          return;
        }
        BeginRequest();
      }
    });
  }

  void Close() override {
    if (phase_ == Phase::kClosed) return;
    const bool handling = phase_ == Phase::kHandling;
    phase_ = Phase::kClosed;
    ++timer_gen_;
    timer_.cancel();
    error_code ec;
    Socket().close(ec);
    if (handling) {
      cancel_();
    } else {
      // No chain holds the body: its storage and budget can go now.
      body_.Release();
      if (in_flight_) {
        in_flight_ = false;
        shared_.EndRequest();
      }
    }
  }

 private:
  enum class Phase { kHandshake, kHeader, kBudget, kBody, kHandling, kLingering, kClosed };

  struct Outgoing {
    std::string head;
    std::string body;
    bool response;  // the answer of the current request (not a 100 Continue)
  };

  static Stream MakeStream(SharedState& shared, tcp::socket socket) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), shared.tls()->ctx);
    } else {
      (void)shared;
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

  // One timer serves every wait of the connection, each in its own phase: the
  // head limit, the TLS handshake, the body's idle limit, the next look for
  // room in the body budget and the end of lingering. OnTimeout runs when the
  // armed wait ends unreplaced.
  void ArmTimer(std::chrono::milliseconds after) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(after);
    timer_.async_wait([self = Self(), gen](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->Guarded([&] { self->OnTimeout(); });
    });
  }
  // The pending wait stays and is ignored when it fires; re-arming replaces it.
  void DisarmTimer() { ++timer_gen_; }

  void OnTimeout() {
    switch (phase_) {
      case Phase::kHeader:
      case Phase::kHandshake: Close(); break;
      case Phase::kBody:
        // No body byte for the idle limit: the request ends here.
        Reject(408);
        break;
      case Phase::kBudget: AwaitBudget(); break;
      case Phase::kLingering: Close(); break;
      default: break;
    }
  }

  // ---- reading ----

  void EnsureRead() {
    if (reading_ || eof_ || phase_ == Phase::kClosed || phase_ == Phase::kHandshake ||
        phase_ == Phase::kBudget) {
      return;
    }
    if ((phase_ == Phase::kHandling) && buf_.size() >= kReadAhead) return;
    reading_ = true;
    if constexpr (!kTLS) {
      if (buf_.size() == 0 && phase_ != Phase::kBody) {
        // Nothing buffered and no body on its way: an idle connection (one
        // awaiting its next request, or a hang-up while its request runs)
        // holds no receive storage. It waits until bytes arrive and only
        // then takes storage and reads them. (A TLS stream may hold
        // received bytes of its own, so its socket is not waited on.)
        buf_.shrink();
        Socket().async_wait(tcp::socket::wait_read, [self = Self()](error_code ec) {
          self->Guarded([&] { self->OnReadable(ec); });
        });
        return;
      }
    }
    stream_.async_read_some(buf_.prepare(kReadChunk), [self = Self()](error_code ec, size_t n) {
      self->Guarded([&] { self->OnRead(ec, n); });
    });
  }

  // The socket (plain, non-blocking) has bytes or its end to read.
  void OnReadable(error_code ec) {
    size_t n = 0;
    if (!ec && phase_ != Phase::kClosed) {
      n = Socket().read_some(buf_.prepare(kReadChunk), ec);
      if (ec == net::error::would_block) {
        // Woken without bytes after all: wait again.
        reading_ = false;
        EnsureRead();
        return;
      }
    }
    OnRead(ec, n);
  }

  void OnRead(error_code ec, size_t n) {
    reading_ = false;
    if (phase_ == Phase::kClosed) return;
    buf_.commit(n);
    if (ec) eof_ = true;
    switch (phase_) {
      case Phase::kHeader: ParseHeader(); break;
      case Phase::kBody:
        if (n > 0) ArmTimer(shared_.options().body_idle_timeout);
        ReadBody();
        break;
      case Phase::kHandling:
        // The client went away while its request runs: stop the request's
        // outgoing work.
        if (eof_ && !handled_) cancel_();
        EnsureRead();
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
      case Phase::kBudget:
      case Phase::kClosed: break;
    }
  }

  void OnHandshake(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Close();
      return;
    }
    if constexpr (kTLS) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
        HandOverToH2();
        return;
      }
    }
    BeginRequest();
  }

  // The client chose HTTP/2: an HTTP/2 session takes the connection over
  // and this one ends without touching it again.
  void HandOverToH2() {
    if constexpr (kTLS) {
      DisarmTimer();
      timer_.cancel();
      phase_ = Phase::kClosed;
      std::shared_ptr<SessionBase> next =
          NewH2Session(shared_, ctx_, std::move(stream_), remote_addr_, remote_port_);
      shared_.Register(next);
      next->Start();
    }
  }

  // ---- request head ----

  void BeginRequest() {
    phase_ = Phase::kHeader;
    parser_.emplace();
    parser_->header_limit(shared_.options().max_header_bytes);
    parser_->body_limit(boost::none);
    expect_continue_ = false;
    close_after_ = false;
    handled_ = false;
    cancel_ = {};
    body_.Release();
    body_started_ = false;
    buf_.shrink(4 * kReadAhead);
    ArmTimer(shared_.options().header_timeout);
    ParseHeader();
  }

  // Feeds buffered bytes to the parser; a failure of the parser itself (a
  // header field too large for its storage) counts as a malformed head.
  size_t Put(error_code& ec) {
    try {
      return parser_->put(buf_.data(), ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
    }
    return 0;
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
        size_t n = Put(ec);
        buf_.consume(n);
        if (ec && ec != bhttp::error::need_more) {
          Reject(ec == bhttp::error::header_limit  ? 431
                 : ec == bhttp::error::bad_version ? 505
                                                   : 400);
          return;
        }
        if (parser_->is_header_done()) {
          DisarmTimer();
          OnHead();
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
    handled_ = true;
    close_after_ = true;
    body_.Release();
    Enqueue(SimpleAnswer(status), {}, true);
    EnsureRead();
  }

  // The head has arrived: check its framing, then read the body (if any)
  // before the chain runs.
  void OnHead() {
    auto& msg = parser_->get();
    if (!in_flight_) {
      in_flight_ = true;
      shared_.BeginRequest();
    }
    if ((msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) ||
        AmbiguousFraming(msg)) {
      Reject(400);
      return;
    }
    keep_alive_ = msg.keep_alive();
    http10_ = msg.version() == 10;
    head_ = msg.method() == bhttp::verb::head;
    parser_->eager(true);
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    auto it = msg.find(bhttp::field::expect);
    expect_continue_ = it != msg.end() && EqualsIgnoreCase(it->value(), "100-continue");
    if (auto len = parser_->content_length(); len && *len > shared_.options().max_body_bytes) {
      // Too long to hold: the chain refuses it without the body, and the
      // connection closes after the answer.
      TooLarge();
      return;
    }
    // A body of known length takes its whole share of the budget at once.
    want_ = parser_->chunked()
                ? std::min<size_t>(kChunkedStep, shared_.options().max_body_bytes + 1)
                : static_cast<size_t>(*parser_->content_length());
    budget_deadline_ = std::chrono::steady_clock::now() + shared_.options().budget_wait;
    phase_ = Phase::kBudget;
    AwaitBudget();
  }

  // Takes `want_` more bytes of the body budget, waiting a little for room.
  void AwaitBudget() {
    if (phase_ != Phase::kBudget) return;
    if (body_.TryReserve(want_)) {
      if (body_started_) {
        // More room for a chunked body already being read.
        phase_ = Phase::kBody;
        ArmTimer(shared_.options().body_idle_timeout);
        ReadBody();
        return;
      }
      StartBody();
      return;
    }
    if (std::chrono::steady_clock::now() >= budget_deadline_) {
      Reject(503);
      return;
    }
    ArmTimer(kBudgetPoll);
  }

  void StartBody() {
    phase_ = Phase::kBody;
    body_started_ = true;
    if (expect_continue_) Enqueue("HTTP/1.1 100 Continue\r\n\r\n", {}, false);
    ArmTimer(shared_.options().body_idle_timeout);
    ReadBody();
  }

  // Moves received body bytes into the body's storage; starts the chain when
  // the body is complete, has failed, or has outgrown the limit.
  void ReadBody() {
    const size_t max = shared_.options().max_body_bytes;
    while (buf_.size() > 0 && !parser_->is_done()) {
      // A chunked body may fill what it holds of the budget, and one byte
      // past the limit tells that it is too long.
      std::span<char> room = body_.Room(max + 1);
      if (room.empty()) {
        const size_t used = body_.size();
        if (used > max) {
          TooLarge();
          return;
        }
        want_ = std::min<size_t>(std::max(kChunkedStep, used), max + 1 - used);
        budget_deadline_ = std::chrono::steady_clock::now() + shared_.options().budget_wait;
        phase_ = Phase::kBudget;
        DisarmTimer();
        AwaitBudget();
        return;
      }
      auto& body = parser_->get().body();
      body.data = room.data();
      body.size = room.size();
      error_code ec;
      size_t n = Put(ec);
      buf_.consume(n);
      body_.Commit(room.size() - body.size);
      body.data = nullptr;
      body.size = 0;
      if (body_.size() > max) {
        TooLarge();
        return;
      }
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        FailBody(ErrMalformedBody());
        return;
      }
      if (n == 0 && ec != bhttp::error::need_buffer) break;
    }
    if (parser_->is_done()) {
      body_.Complete();
      Dispatch();
      return;
    }
    if (eof_) {
      FailBody(ErrUnexpectedEOF());
      return;
    }
    EnsureRead();
  }

  // The chain runs with the body received so far and reads `e` after it; the
  // connection closes after the answer.
  void FailBody(const Error& e) {
    body_.CompleteWith(e);
    close_after_ = true;
    Dispatch();
  }

  void TooLarge() { FailBody(ErrBodyTooLarge()); }

  // ---- the chain ----

  void Dispatch() {
    DisarmTimer();
    auto& msg = parser_->get();
    phase_ = Phase::kHandling;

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
    if (init.content_length != 0) init.body = &body_;
    auto [ctx, cancel] = Context::Background().WithCancel();
    init.context = std::move(ctx);
    cancel_ = cancel;
    if (eof_) cancel_();

    auto req = std::make_unique<Request>(std::move(init));
    shared_.RunChain(std::move(req), cancel, ctx_, [self = Self()](std::unique_ptr<Request> req) {
      self->Guarded([&] { self->OnHandled(*req); });
    });
    EnsureRead();
  }

  // ---- answer ----

  void OnHandled(Request& req) {
    // The chain is done with the body.
    body_.Release();
    if (phase_ != Phase::kHandling) return;
    handled_ = true;
    if (!keep_alive_ || !parser_->is_done() || shared_.draining()) {
      close_after_ = true;
    }
    Response& res = req.response();
    const int status = res.status() == 0 ? 200 : res.status();
    std::string head;
    head.reserve(256);
    AppendStatusLine(head, status);
    for (const auto& [name, value] : res.header()) {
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
      if (!head_) body = res.TakeBody();
    }
    if (close_after_) {
      AppendField(head, "Connection", "close");
    } else if (http10_) {
      AppendField(head, "Connection", "keep-alive");
    }
    head.append("\r\n");
    Enqueue(std::move(head), std::move(body), true);
  }

  void Enqueue(std::string head, std::string body, bool response) {
    out_.push_back(Outgoing{std::move(head), std::move(body), response});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    const Outgoing& o = out_.front();
    std::array<net::const_buffer, 2> bufs{net::buffer(o.head), net::buffer(o.body)};
    net::async_write(stream_, bufs, [self = Self()](error_code ec, size_t) {
      self->Guarded([&] { self->OnWritten(ec); });
    });
  }

  void OnWritten(error_code ec) {
    writing_ = false;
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
    if (in_flight_) {
      in_flight_ = false;
      shared_.EndRequest();
    }
    if (close_after_) {
      Linger();
      return;
    }
    BeginRequest();
  }

  void Linger() {
    phase_ = Phase::kLingering;
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || eof_) {
      Close();
      return;
    }
    buf_.consume(buf_.size());
    ArmTimer(kLingerTime);
    EnsureRead();
  }

  net::io_context& ctx_;
  Stream stream_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;

  RecvBuffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Phase phase_ = Phase::kHeader;
  bool reading_ = false;
  bool eof_ = false;  // the peer closed its side or reading failed
  bool writing_ = false;
  // Answers waiting to be written, the first one being written. A list: it
  // holds no storage while empty (an idle connection), and an element stays
  // where it is while its bytes are being written.
  std::list<Outgoing> out_;

  // The current request.
  Context::CancelFunc cancel_;
  bool in_flight_ = false;  // counted in the listener's requests in flight
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_ = false;
  bool expect_continue_ = false;
  bool close_after_ = false;
  bool handled_ = false;  // the chain has returned
  // The body: read by the I/O thread before the chain starts, then by the
  // worker until the chain returns.
  HeldBody body_;
  bool body_started_ = false;  // room was granted and reading has begun
  size_t want_ = 0;            // bytes of the budget asked for next
  std::chrono::steady_clock::time_point budget_deadline_;
};

}  // namespace

void SessionBase::StepFailed(const std::exception& e) {
  shared_.Report(std::string("http server: connection closed: ") + e.what());
  Close();
}

std::shared_ptr<SessionBase> NewSession(SharedState& shared, boost::asio::io_context& ctx,
                                        boost::asio::ip::tcp::socket socket) {
  if (shared.tls()) return std::make_shared<Session<true>>(shared, ctx, std::move(socket));
  return std::make_shared<Session<false>>(shared, ctx, std::move(socket));
}

}  // namespace pkg::api::httpserver
