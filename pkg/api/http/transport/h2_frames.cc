// The library's callbacks: what a received or sent frame does to the
// connection's streams.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "pkg/api/http/transport/h2_session_impl.h"

namespace pkg::api::httpserver::h2 {

namespace {

// A body of unknown length grows its share of the body budget by at least
// this much at a time.
constexpr uint64_t kBodyGrowStep = 64 * 1024;

}  // namespace

template <class F>
int H2Session::Callback(void* user, F&& f) {
  auto* self = static_cast<H2Session*>(user);
  try {
    return f(*self);
  } catch (const std::exception& e) {
    self->shared_.Report(std::string("http server: connection closed: ") + e.what());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

H2Stream* H2Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return Callback(user, [&](H2Session& self) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    if (self.input_closed_ || self.live_streams_ >= kH2MaxConcurrentStreams) {
      // Streams whose chains still run count until they return, reset or
      // not; the library counts only open streams. The rest of this header
      // block goes to no stream.
      nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      if (!self.input_closed_) self.ChargeReset();
      return 0;
    }
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    self.streams_.emplace(s->id, std::move(s));
    ++self.live_streams_;
    ++self.header_open_;
    self.ArmIdle();
    return 0;
  });
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
  return Callback(user, [&](H2Session& self) -> int {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;  // trailers are not kept
    }
    // The library checks every field it passes on; for a stream that was
    // refused, or a list far past the limit, it is told to pass on (and
    // check) no more of the list: it then only decodes the rest, and resets
    // the stream unless a reset is already queued. A list made of
    // references to one entry of the header table costs the client a byte
    // a field, and checking its 61 MiB took about 12 ms.
    H2Stream* s = self.Find(frame->hd.stream_id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Counted as the same field would take in an HTTP/1.1 head.
    s->header_bytes += namelen + valuelen + 4;
    const uint64_t limit = self.shared_.options().max_header_bytes;
    if (s->header_bytes > limit) {
      if (!s->header_too_large) {
        s->header_too_large = true;
        s->init.header = Headers();
      }
      if (s->header_bytes <= 2 * limit) return 0;  // answered 431 (OnRequestHead)
      self.Refuse(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s->header_too_large) return 0;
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

int H2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return Callback(user, [&](H2Session& self) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Its stream's close follows (OnStreamClose).
      self.ChargeReset();
      return 0;
    }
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
      if (!s->handled) self.Dispatch(*s);
    }
    return 0;
  });
}

int H2Session::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                           size_t len, void* user) {
  return Callback(user, [&](H2Session& self) {
    H2Stream* s = self.Find(id);
    // Stored or not, the bytes free their window at once: what is kept is
    // held within the body budget, the rest is dropped.
    nghttp2_session_consume(session, id, len);
    if (s == nullptr || !s->body || s->handled || s->dispatched) return 0;
    HeldBody& body = *s->body;
    const uint64_t need = body.size() + len;
    if (need > s->body_limit) {
      self.OverLimit(*s);
      return 0;
    }
    if (need > body.reserved()) {
      // A body of unknown length: a larger share of the budget, in steps
      // that double.
      const uint64_t more =
          std::min(std::max(need - body.reserved(), std::max(kBodyGrowStep, body.reserved())),
                   s->body_limit - body.reserved());
      if (!body.TryReserve(more) && !body.TryReserve(need - body.reserved())) {
        self.RefuseBody(*s, 503);
        return 0;
      }
    }
    body.Append(reinterpret_cast<const char*>(data), len);
    self.ArmBodyIdle(*s);
    return 0;
  });
}

int H2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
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

int H2Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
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
    self.EndStream(*s);
    self.ReleaseIfDone(*s);
    self.ArmIdle();
    return 0;
  });
}

}  // namespace pkg::api::httpserver::h2
