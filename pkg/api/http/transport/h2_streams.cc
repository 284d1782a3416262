// A stream's request: its head, its body held before the chain, the chain's
// start, and the stream's end.
#include <charconv>
#include <string>

#include "pkg/api/http/transport/h2_session_impl.h"

namespace pkg::api::httpserver::h2 {

namespace net = boost::asio;

void H2Session::EndStream(H2Stream& s) {
  if (s.dispatched && !s.handled) s.cancel();
  if (s.body && !(s.dispatched && !s.handled)) s.body->Release();
  if (s.counted) {
    s.counted = false;
    shared_.EndRequest();
  }
}

void H2Session::EndAll() {
  for (auto& [id, s] : streams_) {
    s->closed = true;
    StopWaiting(*s);
    EndStream(*s);
  }
  streams_.clear();
  for (auto& s : starting_) NeverRan(*s);
  starting_.clear();
}

void H2Session::OnRequestHead(H2Stream& s, bool end_stream) {
  s.counted = true;
  shared_.BeginRequest();
  s.remote_ended = end_stream;
  if (s.header_too_large) {
    AnswerPlain(s, 431);
    // A client may make such a list cheaply from entries of the header
    // table, and have it decoded again with every further header block.
    Refuse(NGHTTP2_ENHANCE_YOUR_CALM);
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
  if (end_stream) {
    Dispatch(s);
    return;
  }
  // The route's own limit, known before any byte of the body is read.
  const uint64_t server_max = shared_.options().max_body_bytes;
  const BodyLimit route = shared_.server().BodyLimitOf(init.method, init.target);
  s.body_limit = std::min(server_max, route.max_bytes);
  s.body = std::make_unique<HeldBody>(shared_.budget());
  init.body = s.body.get();
  const bool declared = init.content_length >= 0;
  const uint64_t length = declared ? static_cast<uint64_t>(init.content_length) : 0;
  if (declared ? length > s.body_limit && route.max_bytes < server_max : route.length_required) {
    // The route refuses it by its head: its chain answers at once, without
    // the body (no "100 Continue").
    s.body->CompleteWith(ErrBodyTooLarge());
    Dispatch(s);
    return;
  }
  if (declared && length > server_max) {
    // Too long to hold for any route.
    RefuseBody(s, 413);
    return;
  }
  // A body of known length takes its whole share of the budget at once.
  // Unlike an HTTP/1.1 connection, a stream does not wait for room: its
  // bytes keep arriving within the windows and must be stored or dropped.
  if (declared && !s.body->TryReserve(length)) {
    RefuseBody(s, 503);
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

void H2Session::OverLimit(H2Stream& s) {
  if (s.body_limit < shared_.options().max_body_bytes) {
    s.body->CompleteWith(ErrBodyTooLarge());
    Dispatch(s);
  } else {
    RefuseBody(s, 413);
  }
}

void H2Session::RefuseBody(H2Stream& s, int status) {
  StopWaiting(s);
  s.body->Release();
  AnswerPlain(s, status);
}

void H2Session::Dispatch(H2Stream& s) {
  if (s.dispatched || s.handled || !s.head_done) return;
  StopWaiting(s);
  s.dispatched = true;
  auto [ctx, cancel] = Context::Background().WithCancel();
  s.init.context = std::move(ctx);
  s.cancel = cancel;
  s.starting = std::make_unique<Request>(std::move(s.init));
  starting_.push_back(streams_.at(s.id));
}

void H2Session::StartChains() {
  std::vector<std::shared_ptr<H2Stream>> batch;
  batch.swap(starting_);
  for (auto& s : batch) {
    if (s->closed || closed_) {
      NeverRan(*s);
      continue;
    }
    // A reset while the request waits for a worker cancels its context:
    // then it does not run either.
    shared_.RunChain(
        std::move(s->starting), s->cancel, ctx_,
        [self = Self(), s](std::unique_ptr<Request> req) {
          self->Guarded([&] { self->OnHandled(*s, *req); });
        },
        SharedState::IfCancelled::kSkip);
  }
}

void H2Session::NeverRan(H2Stream& s) {
  s.starting.reset();
  s.handled = true;
  if (s.body) s.body->Release();
  ReleaseIfDone(s);
}

void H2Session::ReleaseIfDone(H2Stream& s) {
  if (s.live && s.closed && (!s.dispatched || s.handled)) {
    s.live = false;
    --live_streams_;
  }
}

void H2Session::StopWaiting(H2Stream& s) {
  if (s.idle) s.idle->cancel();
}

void H2Session::ArmBodyIdle(H2Stream& s) {
  if (!s.idle) s.idle = std::make_unique<net::steady_timer>(ctx_);
  s.idle->expires_after(shared_.options().body_idle_timeout);
  s.idle->async_wait(
      [self = Self(), ws = std::weak_ptr<H2Stream>(streams_.at(s.id))](error_code ec) {
        auto s = ws.lock();
        if (ec || !s) return;
        self->Guarded([&] { self->OnBodyIdle(*s); });
      });
}

void H2Session::OnBodyIdle(H2Stream& s) {
  if (closed_ || s.closed || s.dispatched || s.handled) return;
  RefuseBody(s, 408);
  Flush();
}

}  // namespace pkg::api::httpserver::h2
