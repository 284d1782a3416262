// A stream's answer: its header fields and its body, handed to the library
// as the client's flow control allows.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/api/http/transport/h2_session_impl.h"
#include "pkg/api/http/transport/wire.h"

namespace pkg::api::httpserver::h2 {

namespace {

// Header fields of HTTP/1.1 that have no meaning on an HTTP/2 connection
// (RFC 9113, 8.2.2); the answer never carries them.
bool ConnectionSpecific(std::string_view name) {
  for (std::string_view f :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualsIgnoreCase(name, f)) return true;
  }
  return false;
}

}  // namespace

void H2Session::OnHandled(H2Stream& s, Request& req) {
  s.handled = true;
  // The chain is done with the body.
  if (s.body) s.body->Release();
  ReleaseIfDone(s);
  if (s.closed || closed_) return;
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

void H2Session::AnswerPlain(H2Stream& s, int status) {
  s.handled = true;
  s.out = wire::SimpleText(status);
  Submit(s, status,
         {{"date", std::string(wire::HTTPDate())},
          {"content-type", "text/plain; charset=utf-8"},
          {"content-length", std::to_string(s.out.size())}});
}

void H2Session::Submit(H2Stream& s, int status,
                       std::vector<std::pair<std::string, std::string>> fields) {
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

ssize_t H2Session::ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void*) {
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

}  // namespace pkg::api::httpserver::h2
