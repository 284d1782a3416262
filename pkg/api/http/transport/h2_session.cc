#include "pkg/api/http/transport/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "pkg/api/http/transport/h2_body.h"
#include "pkg/api/http/transport/session.h"
#include "pkg/api/http/transport/wire.h"

namespace pkg::api::httpserver {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kReadChunk = 32 * 1024;
// Output gathered from the library into one socket write.
constexpr size_t kWriteChunk = 64 * 1024;
// How long a connection that sent its final GOAWAY waits for the write to
// finish before it closes anyway.
constexpr auto kGoawayWait = std::chrono::seconds(2);

// Header fields of HTTP/1.1 that have no meaning on an HTTP/2 connection
// (RFC 9113, 8.2.2); the answer never carries them.
bool ConnectionSpecific(std::string_view name) {
  for (std::string_view f :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualsIgnoreCase(name, f)) return true;
  }
  return false;
}

// One request of the connection, from its header block until both sides
// have closed the stream.
struct H2Stream {
  int32_t id = 0;
  Request::Init init;
  std::string authority;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool head_done = false;        // the header block is complete
  std::shared_ptr<H2Body> body;  // null when the request has none
  uint64_t body_received = 0;
  uint64_t waiting = 0;                     // body bytes received before the chain started
  std::unique_ptr<net::steady_timer> idle;  // body idle limit before the chain
  bool remote_ended = false;                // the client has sent END_STREAM
  bool dispatched = false;                  // the chain has been started
  bool handled = false;                     // the answer is known (chain done or refused)
  bool closed = false;                      // the stream is gone (the answer is dropped)
  bool counted = false;                     // counted in the listener's requests in flight
  Context::CancelFunc cancel;
  // The answer's body and how much of it has gone to the library.
  std::string out;
  size_t out_pos = 0;
};

class H2Session final : public SessionBase {
 public:
  using Stream = net::ssl::stream<tcp::socket>;

  H2Session(SharedState& shared, net::io_context& ctx, Stream stream, std::string remote_addr,
            uint16_t remote_port)
      : SessionBase(shared),
        ctx_(ctx),
        stream_(std::move(stream)),
        timer_(ctx),
        remote_addr_(std::move(remote_addr)),
        remote_port_(remote_port) {}

  ~H2Session() override {
    EndAll();
    if (session_ != nullptr) nghttp2_session_del(session_);
    shared_.Forget(this);
  }

  net::io_context& context() override { return ctx_; }

  void Start() override {
    Guarded([&] {
      if (!Init()) {
        Close();
        return;
      }
      if (shared_.draining()) Drain();
      ArmIdle();
      Flush();
      Read();
    });
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ++timer_gen_;
    timer_.cancel();
    error_code ec;
    stream_.next_layer().close(ec);
    EndAll();
  }

  void Drain() override {
    if (closed_ || goaway_sent_ || session_ == nullptr) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Flush();
  }

 private:
  std::shared_ptr<H2Session> Self() {
    return std::static_pointer_cast<H2Session>(shared_from_this());
  }

  bool Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Session::OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::OnStreamClose);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Windows open by what handlers have read (see H2Body), not by what
    // has arrived.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, shared_.options().max_header_bytes},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
        0) {
      return false;
    }
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kH2ConnectionWindow) == 0;
  }

  // ---- socket ----

  void Read() {
    if (reading_ || closed_) return;
    if (!nghttp2_session_want_read(session_)) {
      Flush();
      return;
    }
    reading_ = true;
    stream_.async_read_some(net::buffer(rbuf_), [self = Self()](error_code ec, size_t n) {
      self->Guarded([&] { self->OnRead(ec, n); });
    });
  }

  void OnRead(error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      // The client went away: every request of the connection ends.
      Close();
      return;
    }
    const ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(rbuf_.data()), n);
    if (closed_) return;
    if (rv < 0) {
      // Not HTTP/2, or a flood the library refuses: what is queued (a
      // GOAWAY) is sent, then the connection closes.
      Terminate(NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    Flush();
    Read();
  }

  // Writes what the library has to send; one write at a time. Closes the
  // connection once neither side has anything left to say.
  void Flush() {
    if (closed_ || writing_) return;
    wbuf_.clear();
    while (wbuf_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Close();
        return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (closed_) return;
    if (wbuf_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Close();
      return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(wbuf_), [self = Self()](error_code ec, size_t) {
      self->Guarded([&] { self->OnWritten(ec); });
    });
  }

  void OnWritten(error_code ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    Flush();
    Read();
  }

  // Ends the connection with GOAWAY(`code`) after what is queued; closes it
  // anyway when that cannot be written in time.
  void Terminate(uint32_t code) {
    nghttp2_session_terminate_session(session_, code);
    goaway_sent_ = true;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(kGoawayWait);
    timer_.async_wait([self = Self(), gen](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->Close();
    });
    Flush();
  }

  // ---- header and idle limits ----

  // While a header block is incomplete it must finish within the header
  // limit; a connection without streams is closed after the same time.
  void ArmIdle() {
    if (closed_ || goaway_sent_) return;
    if (header_open_ == 0 && !streams_.empty()) {
      ++timer_gen_;
      return;
    }
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(shared_.options().header_timeout);
    timer_.async_wait([self = Self(), gen](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->Guarded([&] { self->Terminate(NGHTTP2_NO_ERROR); });
    });
  }

  // ---- library callbacks (on the connection's thread, inside mem_recv or
  // mem_send) ----

  // Runs a callback's work; a failure becomes the library's callback failure,
  // which ends the connection.
  template <class F>
  static int Callback(void* user, F&& f) {
    auto* self = static_cast<H2Session*>(user);
    try {
      return f(*self);
    } catch (const std::exception& e) {
      self->shared_.Report(std::string("http server: connection closed: ") + e.what());
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Callback(user, [&](H2Session& self) {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
      }
      auto s = std::make_shared<H2Stream>();
      s->id = frame->hd.stream_id;
      self.streams_.emplace(s->id, std::move(s));
      ++self.header_open_;
      self.ArmIdle();
      return 0;
    });
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    return Callback(user, [&](H2Session& self) {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;  // trailers are not kept
      }
      H2Stream* s = self.Find(frame->hd.stream_id);
      if (s == nullptr || s->header_too_large) return 0;
      // Counted as the same field would take in an HTTP/1.1 head.
      s->header_bytes += namelen + valuelen + 4;
      if (s->header_bytes > self.shared_.options().max_header_bytes) {
        s->header_too_large = true;
        s->init.header = Headers();
        return 0;
      }
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        s->init.method = std::move(v);
      } else if (n == ":path") {
        s->init.target = std::move(v);
      } else if (n == ":authority") {
        s->authority = std::move(v);
      } else if (!n.starts_with(':')) {
        s->init.header.Add(std::string(n), std::move(v));
      }
      return 0;
    });
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Callback(user, [&](H2Session& self) {
      const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      H2Stream* s = self.Find(frame->hd.stream_id);
      if (s == nullptr) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        --self.header_open_;
        s->head_done = true;
        self.OnRequestHead(*s, end_stream);
        self.ArmIdle();
      } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                 end_stream) {
        s->remote_ended = true;
        if (s->body) s->body->End();
        if (!s->handled) self.Dispatch(*s);
      }
      return 0;
    });
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user) {
    return Callback(user, [&](H2Session& self) {
      H2Stream* s = self.Find(id);
      if (s == nullptr || !s->body || s->handled || s->body->failed()) {
        // Nobody reads these bytes: they free their window at once.
        nghttp2_session_consume(session, id, len);
        return 0;
      }
      if (s->body_received + len > self.shared_.options().max_body_bytes) {
        // Too long: the chain runs with what has arrived and a read past it
        // fails.
        s->body->FailWith(ErrBodyTooLarge());
        nghttp2_session_consume(session, id, len);
        self.Dispatch(*s);
        return 0;
      }
      s->body_received += len;
      s->body->Append(reinterpret_cast<const char*>(data), len);
      if (!s->dispatched) {
        s->waiting += len;
        self.waiting_bytes_ += len;
        if (s->waiting >= static_cast<uint64_t>(kH2StreamWindow)) {
          // The client can send no more before the handler reads.
          self.Dispatch(*s);
        } else if (self.waiting_bytes_ >= static_cast<uint64_t>(kH2ConnectionWindow / 2)) {
          // Waiting bodies must never fill the connection's window, which
          // would stall them all.
          self.DispatchWaiting();
        } else {
          self.ArmBodyIdle(*s);
        }
      }
      return 0;
    });
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    return Callback(user, [&](H2Session& self) {
      if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
      }
      // The answer is complete while the client still sends its body: ask it
      // to stop (RFC 9113, 8.1).
      H2Stream* s = self.Find(frame->hd.stream_id);
      if (s != nullptr && !s->remote_ended) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
      }
      return 0;
    });
  }

  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
    return Callback(user, [&](H2Session& self) {
      auto it = self.streams_.find(id);
      if (it == self.streams_.end()) return 0;
      std::shared_ptr<H2Stream> s = std::move(it->second);
      self.streams_.erase(it);
      if (!s->head_done) {
        // Reset while its header block was still arriving.
        self.header_open_ = std::max(0, self.header_open_ - 1);
      }
      s->closed = true;
      self.StopWaiting(*s);
      if (s->body) {
        // Bytes nobody will read give back their share of the connection's
        // window; a handler still reading learns that the client is gone.
        if (size_t n = s->body->Discard()) nghttp2_session_consume_connection(session, n);
        s->body->FailWith(ErrUnexpectedEOF());
      }
      self.EndStream(*s);
      self.ArmIdle();
      return 0;
    });
  }

  // Ends a stream's request: its context is cancelled unless its chain is
  // done, and it no longer counts as in flight.
  void EndStream(H2Stream& s) {
    if (s.dispatched && !s.handled) s.cancel();
    if (s.counted) {
      s.counted = false;
      shared_.EndRequest();
    }
  }

  void EndAll() {
    for (auto& [id, s] : streams_) {
      s->closed = true;
      StopWaiting(*s);
      if (s->body) s->body->FailWith(ErrUnexpectedEOF());
      EndStream(*s);
    }
    streams_.clear();
  }

  // ---- requests ----

  void OnRequestHead(H2Stream& s, bool end_stream) {
    s.counted = true;
    shared_.BeginRequest();
    s.remote_ended = end_stream;
    if (s.header_too_large) {
      AnswerPlain(s, 431);
      return;
    }
    if (s.init.target.empty()) {
      // CONNECT names no path; nothing here serves it.
      AnswerPlain(s, 400);
      return;
    }
    Request::Init& init = s.init;
    if (!s.authority.empty() && !init.header.Has("Host")) init.header.Add("host", s.authority);
    init.protocol = "HTTP/2.0";
    init.remote_addr = remote_addr_;
    init.remote_port = remote_port_;
    init.content_length = end_stream ? 0 : -1;
    if (const std::string* cl = init.header.Find("content-length")) {
      // The library has checked that it is a number and will check that
      // the DATA matches it.
      int64_t len = 0;
      auto [p, err] = std::from_chars(cl->data(), cl->data() + cl->size(), len);
      if (err == std::errc() && p == cl->data() + cl->size()) init.content_length = len;
    }
    if (!end_stream) {
      std::weak_ptr<SessionBase> weak = weak_from_this();
      std::weak_ptr<H2Stream> ws = streams_.at(s.id);
      s.body = std::make_shared<H2Body>(shared_.options().body_idle_timeout, [weak, ws] {
        auto self = weak.lock();
        if (!self) return;
        net::post(self->context(), [self, ws] {
          auto* h2 = static_cast<H2Session*>(self.get());
          if (auto s = ws.lock()) h2->Guarded([&] { h2->OnConsumed(*s); });
        });
      });
      if (init.content_length > 0 &&
          static_cast<uint64_t>(init.content_length) > shared_.options().max_body_bytes) {
        // Too long to hold: the chain refuses it without the body.
        s.body->FailWith(ErrBodyTooLarge());
      }
      init.body = s.body.get();
    }
    if (end_stream || s.body->failed()) {
      Dispatch(s);
      return;
    }
    if (EqualsIgnoreCase(init.header.Get("expect"), "100-continue")) {
      static const nghttp2_nv kContinue{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                                        reinterpret_cast<uint8_t*>(const_cast<char*>("100")), 7, 3,
                                        NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &kContinue, 1, nullptr);
    }
    ArmBodyIdle(s);
  }

  // Starts the request's chain (once).
  void Dispatch(H2Stream& s) {
    if (s.dispatched || s.handled || !s.head_done) return;
    StopWaiting(s);
    s.dispatched = true;
    auto [ctx, cancel] = Context::Background().WithCancel();
    s.init.context = std::move(ctx);
    s.cancel = cancel;
    auto req = std::make_unique<Request>(std::move(s.init));
    shared_.RunChain(std::move(req), cancel, ctx_,
                     [self = Self(), s = streams_.at(s.id)](std::unique_ptr<Request> req) {
                       self->Guarded([&] { self->OnHandled(*s, *req); });
                     });
  }

  // Starts the chains of every request whose body is still arriving.
  void DispatchWaiting() {
    for (auto& [id, s] : streams_) {
      if (s->body && s->head_done && !s->dispatched && !s->handled) Dispatch(*s);
    }
  }

  // The stream's body no longer waits for its chain to start.
  void StopWaiting(H2Stream& s) {
    waiting_bytes_ -= s.waiting;
    s.waiting = 0;
    if (s.idle) s.idle->cancel();
  }

  // A body that receives no byte for the idle limit before its chain has
  // started ends the request: 408, as on HTTP/1.1.
  void ArmBodyIdle(H2Stream& s) {
    if (!s.idle) s.idle = std::make_unique<net::steady_timer>(ctx_);
    s.idle->expires_after(shared_.options().body_idle_timeout);
    s.idle->async_wait(
        [self = Self(), ws = std::weak_ptr<H2Stream>(streams_.at(s.id))](error_code ec) {
          auto s = ws.lock();
          if (ec || !s) return;
          self->Guarded([&] { self->OnBodyIdle(*s); });
        });
  }

  void OnBodyIdle(H2Stream& s) {
    if (closed_ || s.closed || s.dispatched || s.handled) return;
    StopWaiting(s);
    if (size_t n = s.body->Discard()) nghttp2_session_consume(session_, s.id, n);
    AnswerPlain(s, 408);
    Flush();
  }

  // The handler has read body bytes: the client may send as many more.
  void OnConsumed(H2Stream& s) {
    if (closed_ || !s.body) return;
    const size_t n = s.body->TakeConsumed();
    if (n == 0) return;
    if (s.closed) {
      nghttp2_session_consume_connection(session_, n);
    } else {
      nghttp2_session_consume(session_, s.id, n);
    }
    Flush();
  }

  // ---- answers ----

  void OnHandled(H2Stream& s, Request& req) {
    s.handled = true;
    if (s.closed || closed_) return;
    if (s.body) {
      // Body bytes the handler left unread are not needed any more.
      if (size_t n = s.body->Discard()) nghttp2_session_consume(session_, s.id, n);
    }
    Response& res = req.response();
    const int status = res.status() == 0 ? 200 : res.status();
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(res.header().size() + 2);
    for (const auto& [name, value] : res.header()) {
      if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Date") ||
          ConnectionSpecific(name)) {
        continue;
      }
      fields.emplace_back(name, value);
    }
    fields.emplace_back("date", wire::HTTPDate());
    const bool with_body = wire::BodyAllowed(status);
    if (with_body) {
      fields.emplace_back("content-length", std::to_string(res.size()));
      if (req.method() != "HEAD") s.out = res.TakeBody();
    }
    Submit(s, status, std::move(fields));
    Flush();
  }

  // An answer of the transport itself, without running the chain (inside a
  // callback: the caller of the library sends it).
  void AnswerPlain(H2Stream& s, int status) {
    s.handled = true;
    s.out = wire::SimpleText(status);
    Submit(s, status,
           {{"date", std::string(wire::HTTPDate())},
            {"content-type", "text/plain; charset=utf-8"},
            {"content-length", std::to_string(s.out.size())}});
  }

  void Submit(H2Stream& s, int status, std::vector<std::pair<std::string, std::string>> fields) {
    const std::string status_text = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    auto add = [&nva](std::string_view n, std::string_view v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status_text);
    for (auto& [name, value] : fields) {
      // Field names travel in lower case; a line break in a value would be
      // refused by the peer, so it becomes a blank as on HTTP/1.1.
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      }
      add(name, value);
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &H2Session::ReadAnswer;
    const int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                                           s.out.empty() ? nullptr : &provider);
    if (rv != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // Hands the library the next piece of an answer's body, as far as the
  // client's window allows; the stream's entry lives until it is closed.
  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    const size_t n = std::min(length, s->out.size() - s->out_pos);
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    if (s->out_pos == s->out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->out = std::string();
      s->out_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }

  net::io_context& ctx_;
  Stream stream_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;
  nghttp2_session* session_ = nullptr;

  std::array<char, kReadChunk> rbuf_;
  std::string wbuf_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool goaway_sent_ = false;
  int header_open_ = 0;         // header blocks begun and not yet complete
  uint64_t waiting_bytes_ = 0;  // body bytes held for chains not yet started
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
};

}  // namespace

std::shared_ptr<SessionBase> NewH2Session(SharedState& shared, net::io_context& ctx,
                                          net::ssl::stream<tcp::socket> stream,
                                          std::string remote_addr, uint16_t remote_port) {
  return std::make_shared<H2Session>(shared, ctx, std::move(stream), std::move(remote_addr),
                                     remote_port);
}

}  // namespace pkg::api::httpserver
