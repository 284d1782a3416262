// Http1Session, the answer: the request handed to the chain, the answer's head
// and body written in order, and the connection's end after its last answer.
#include <charconv>
#include <string>

#include "pkg/api/http/transport/http1_session.h"
#include "pkg/api/http/transport/wire.h"
#include "pkg/core/strings.h"

namespace pkg::api::httpserver {

namespace {

using wire::AppendField;
using wire::AppendStatusLine;
using wire::BodyAllowed;
using wire::HTTPDate;

// How long a closing connection keeps reading (and discarding) after its
// last answer, so that unread request bytes do not turn the close into a
// reset that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

// Runs once the body is complete, or has failed with its error stored in body_. The finished
// request comes back through Guarded to OnHandled, and the captured Self() keeps the session alive
// until then.
void Http1Session::Dispatch() {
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
  // An unknown length (-1) also attaches the body, so a chunked request gets one even if it held
  // no bytes. The request only borrows body_, which OnHandled releases.
  if (init.content_length != 0) init.body = &body_;
  auto [ctx, cancel] = Context::Background().WithCancel();
  init.context = std::move(ctx);
  cancel_ = cancel;
  // The peer may have closed its side while the body was being read, before this request had a
  // cancel function; the chain then starts already cancelled.
  if (eof_) cancel_();

  auto req = std::make_unique<Request>(std::move(init));
  shared_.RunChain(std::move(req), cancel, ctx_, [self = Self()](std::unique_ptr<Request> req) {
    self->Guarded([&] { self->OnHandled(*req); });
  });
  EnsureRead();
}

void Http1Session::OnHandled(Request& req) {
  // The chain is done with the body.
  body_.Release();
  if (phase_ != Phase::kHandling) return;
  handled_ = true;
  // With the parser unfinished, the rest of this body would be read as the next request's head, so
  // the connection can't be reused.
  if (!keep_alive_ || !parser_->is_done() || shared_.draining()) {
    close_after_ = true;
  }
  Response& res = req.response();
  const int status = res.status() == 0 ? 200 : res.status();
  std::string head;
  head.reserve(256);
  AppendStatusLine(head, status);
  for (const auto& [name, value] : res.header()) {
    // These fields are written below from what is really sent; a copy from the chain could
    // contradict the framing.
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
    // An answer to HEAD keeps the Content-Length of the body it leaves out.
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

// Only one write runs at a time: an answer queued while "100 Continue" is still being written
// waits for OnWritten to start it.
void Http1Session::Enqueue(std::string head, std::string body, bool response) {
  out_.push_back(Outgoing{std::move(head), std::move(body), response});
  if (!writing_) WriteNext();
}

void Http1Session::WriteNext() {
  writing_ = true;
  // Write gets views into this element, so it stays in the list until OnWritten pops it.
  const Outgoing& o = out_.front();
  Write(o.head, o.body);
}

void Http1Session::OnWritten(error_code ec) {
  writing_ = false;
  const bool response = out_.front().response;
  out_.pop_front();
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    Close();
    return;
  }
  // This precedes OnAnswered, which can parse a pipelined request and queue its rejection;
  // writing_ is by then set if anything was left.
  if (!out_.empty()) WriteNext();
  if (response) OnAnswered();
}

void Http1Session::OnAnswered() {
  // A head rejected while being parsed was never counted, so there is nothing to end.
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

void Http1Session::Linger() {
  phase_ = Phase::kLingering;
  error_code ec;
  ShutdownSend(ec);
  if (ec || eof_) {
    Close();
    return;
  }
  buf_.consume(buf_.size());
  ArmTimer(kLingerTime);
  EnsureRead();
}

}  // namespace pkg::api::httpserver
