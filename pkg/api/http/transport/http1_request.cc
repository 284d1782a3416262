// Http1Session, the request: the head and its framing checks, the body's
// share of the body budget, and the body read before the chain runs.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "pkg/api/http/transport/http1_session.h"
#include "pkg/api/http/transport/wire.h"
#include "pkg/core/strings.h"

namespace pkg::api::httpserver {

namespace {

namespace bhttp = boost::beast::http;
using wire::SimpleAnswer;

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

}  // namespace

void Http1Session::BeginRequest() {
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
size_t Http1Session::Put(error_code& ec) {
  try {
    return parser_->put(buf_.data(), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
  return 0;
}

void Http1Session::ParseHeader() {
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
               : ec == bhttp::error::bad_version ? VersionRefusal()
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

// The answer to a request line that the parser refused for its version:
// 505 for a well-formed version that is not served (HTTP/2.0, HTTP/1.2),
// 400 for a malformed line (one that ends in a bare line feed, or whose
// version is not HTTP/d.d).
int Http1Session::VersionRefusal() const {
  const std::string_view bytes(buf_.begin(), buf_.size());
  const size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos || lf == 0 || bytes[lf - 1] != '\r') return 400;
  const std::string_view line = bytes.substr(0, lf - 1);
  const size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos) return 400;
  const std::string_view v = line.substr(blank + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool well_formed =
      v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
  return well_formed ? 505 : 400;
}

// Answers a request that cannot be served and closes the connection.
void Http1Session::Reject(int status) {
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
void Http1Session::OnHead() {
  auto& msg = parser_->get();
  if (!in_flight_) {
    in_flight_ = true;
    shared_.BeginRequest();
  }
  if ((msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) || AmbiguousFraming(msg)) {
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
  // The route's own limit, known before any byte of the body is read.
  const uint64_t server_max = shared_.options().max_body_bytes;
  const BodyLimit route = shared_.server().BodyLimitOf(msg.method_string(), msg.target());
  limit_ = std::min(server_max, route.max_bytes);
  const auto declared = parser_->content_length();
  if (declared ? *declared > limit_ && route.max_bytes < server_max : route.length_required) {
    // The route refuses it by its head: its chain answers at once, without
    // the body (no "100 Continue"), and the connection closes after it.
    TooLarge();
    return;
  }
  if (declared && *declared > server_max) {
    // Too long to hold for any route.
    Reject(413);
    return;
  }
  // A body of known length takes its whole share of the budget at once.
  want_ = declared ? static_cast<size_t>(*declared) : std::min<size_t>(kChunkedStep, limit_ + 1);
  budget_deadline_ = std::chrono::steady_clock::now() + shared_.options().budget_wait;
  phase_ = Phase::kBudget;
  AwaitBudget();
}

// Takes `want_` more bytes of the body budget, waiting a little for room.
void Http1Session::AwaitBudget() {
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

void Http1Session::StartBody() {
  phase_ = Phase::kBody;
  body_started_ = true;
  if (expect_continue_) Enqueue("HTTP/1.1 100 Continue\r\n\r\n", {}, false);
  ArmTimer(shared_.options().body_idle_timeout);
  ReadBody();
}

// Moves received body bytes into the body's storage; starts the chain when
// the body is complete, has failed, or has outgrown the limit.
void Http1Session::ReadBody() {
  const uint64_t max = limit_;
  while (buf_.size() > 0 && !parser_->is_done()) {
    // A chunked body may fill what it holds of the budget, and one byte
    // past the limit tells that it is too long.
    std::span<char> room = body_.Room(max + 1);
    if (room.empty()) {
      const size_t used = body_.size();
      if (used > max) {
        OverLimit();
        return;
      }
      want_ = static_cast<size_t>(
          std::min<uint64_t>(std::max<uint64_t>(kChunkedStep, used), max + 1 - used));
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
      OverLimit();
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
void Http1Session::FailBody(const Error& e) {
  body_.CompleteWith(e);
  close_after_ = true;
  Dispatch();
}

void Http1Session::TooLarge() { FailBody(ErrBodyTooLarge()); }

// A body that has grown past its limit: past the route's, the route
// answers (its chain reads what has arrived, then ErrBodyTooLarge());
// past the server's, 413.
void Http1Session::OverLimit() {
  if (limit_ < shared_.options().max_body_bytes) {
    TooLarge();
  } else {
    Reject(413);
  }
}

}  // namespace pkg::api::httpserver
