/*
 * Carries one HTTP/2 connection between its TLS socket and the nghttp2 session. Received bytes go
 * from Read through OnReadable to OnRead, which feeds them to the library; the callbacks run
 * inside that call, and only afterwards are chains started and output flushed. Flush gathers what
 * the library has queued into one write, and OnWritten calls Flush and Read again, so at most one
 * write is under way. An orderly end queues a GOAWAY, lets Flush find nothing left to do, then
 * passes through Finish and Linger to Close. One timer serves the idle, GOAWAY and linger limits
 * in turn.
 */
#include "pkg/api/http/transport/h2_session.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/write.hpp>

#include "pkg/api/http/transport/h2_session_impl.h"

namespace pkg::api::httpserver {

namespace h2 {

namespace {

namespace net = boost::asio;

// Size of rbuf_, which ordinary reads, dropped input and Linger share.
constexpr size_t kReadChunk = 32 * 1024;
// Output gathered from the library into one socket write.
constexpr size_t kWriteChunk = 64 * 1024;
// How long a connection that sent its final GOAWAY waits for the write to
// finish before it closes anyway.
constexpr auto kGoawayWait = std::chrono::seconds(2);
// How long a closing connection reads what the client still sends.
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

// The reset budget starts full. No I/O begins here, because Self() needs the owning shared_ptr,
// which exists only after construction.
H2Session::H2Session(SharedState& shared, net::io_context& ctx, Stream stream,
                     std::string remote_addr, uint16_t remote_port)
    : SessionBase(shared),
      ctx_(ctx),
      stream_(std::move(stream)),
      timer_(ctx),
      remote_addr_(std::move(remote_addr)),
      remote_port_(remote_port),
      reset_budget_(kH2ResetBurst),
      reset_budget_at_(std::chrono::steady_clock::now()) {}

H2Session::~H2Session() {
  // Pending handlers hold Self(), so none is outstanding by now. After an earlier Close this finds
  // no streams left.
  EndAll();
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (counted_in_stop_) shared_.EndRequest();
  shared_.Forget(this);
}

void H2Session::Start() {
  Guarded([&] {
    if (!Init()) {
      Close();
      return;
    }
    // A Drain that came before Init could only count the connection, as there was no session to
    // send a GOAWAY on; this call sends it.
    if (shared_.draining()) Drain();
    ArmIdle();
    Flush();
    Read();
  });
}

void H2Session::Close() {
  if (closed_) return;
  closed_ = true;
  // Cancelling cannot recall a timer handler already queued with success; the changed number makes
  // it do nothing.
  ++timer_gen_;
  timer_.cancel();
  error_code ec;
  // Closes the socket under TLS, without close_notify; Finish is the orderly way. The session
  // itself stays until the destructor.
  stream_.next_layer().close(ec);
  EndAll();
  if (counted_in_stop_) {
    // Cleared first so that the destructor does not end the same count again.
    counted_in_stop_ = false;
    shared_.EndRequest();
  }
}

void H2Session::Drain() {
  if (closed_) return;
  // Counted apart from the GOAWAY: a connection already ending for another reason must still hold
  // up the stop until it has closed.
  if (!counted_in_stop_) {
    counted_in_stop_ = true;
    shared_.BeginRequest();
  }
  if (goaway_sent_ || session_ == nullptr) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  Flush();
}

bool H2Session::Init() {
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
  // Windows open as body bytes are stored within the body budget (see
  // OnDataChunk), not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The session keeps a plain pointer to this object as the callbacks' user data; the destructor
  // deletes the session, so the pointer stays valid.
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  // The library has copied the options and callbacks, so both can go whatever the result.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // The header list size is only advice to the client; OnHeader enforces the limit.
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, shared_.options().max_header_bytes},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return false;
  }
  // SETTINGS cannot change the connection's window, so stream 0 is enlarged separately. 2 MiB is
  // room for 8 streams with full 256 KiB windows.
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               kH2ConnectionWindow) == 0;
}

void H2Session::Read() {
  if (reading_ || closed_ || finishing_) return;
  if (!nghttp2_session_want_read(session_)) {
    // With no more input wanted, Flush either sends what remains or finds the connection done and
    // calls Finish.
    Flush();
    return;
  }
  // Stays set through the wait and the read that follows, until OnRead clears it.
  reading_ = true;
  // Storage for received bytes is taken only once some have arrived: an
  // idle connection holds none.
  stream_.async_wait_readable(
      [self = Self()](error_code ec) { self->Guarded([&] { self->OnReadable(ec); }); });
}

void H2Session::OnReadable(error_code ec) {
  if (closed_) return;
  if (finishing_) {
    reading_ = false;  // Linger reads from now on
    return;
  }
  if (ec) {
    OnRead(ec, 0);
    return;
  }
  if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  auto done = [self = Self()](error_code ec, size_t n) {
    self->Guarded([&] { self->OnRead(ec, n); });
  };
  if (input_closed_) {
    // Dropped unread: not worth decrypting.
    stream_.next_layer().async_read_some(net::buffer(rbuf_.get(), kReadChunk), std::move(done));
    return;
  }
  stream_.async_read_some(net::buffer(rbuf_.get(), kReadChunk), std::move(done));
}

void H2Session::OnRead(error_code ec, size_t n) {
  reading_ = false;
  if (closed_ || finishing_) return;
  if (ec) {
    // The client went away: every request of the connection ends.
    Close();
    return;
  }
  // Dropped input counts as consumed, so the path below still flushes answers of the streams
  // already begun.
  const ssize_t rv =
      input_closed_
          ? static_cast<ssize_t>(n)
          : nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(rbuf_.get()), n);
  // Requests of streams that these bytes reset never start.
  StartChains();
  // The library keeps nothing of these bytes; without streams the
  // connection is idle and gives its buffers back.
  if (streams_.empty()) rbuf_.reset();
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

void H2Session::Flush() {
  if (closed_ || writing_ || finishing_) return;
  wbuf_.clear();
  // The limit is checked before each piece, so a write may pass it: at 60 KiB, a 16 KiB piece
  // makes 76 KiB.
  while (wbuf_.size() < kWriteChunk) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Close();
      return;
    }
    if (n == 0) break;
    // Copied because the library's pointer holds only until the next mem_send.
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (closed_) return;
  if (wbuf_.empty()) {
    // Assigning a new string frees the capacity that clear() keeps.
    if (streams_.empty()) wbuf_ = std::string();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Finish();
    return;
  }
  // Until OnWritten runs, wbuf_ must not change: the socket write reads from it.
  writing_ = true;
  net::async_write(stream_, net::buffer(wbuf_), [self = Self()](error_code ec, size_t) {
    self->Guarded([&] { self->OnWritten(ec); });
  });
}

void H2Session::OnWritten(error_code ec) {
  writing_ = false;
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  Flush();
  Read();
}

void H2Session::Terminate(uint32_t code) {
  // Unlike Refuse, this gives up the open streams: once the GOAWAY is out, the library wants
  // neither to read nor to write.
  nghttp2_session_terminate_session(session_, code);
  // Keeps ArmIdle from replacing the closing timer set below.
  goaway_sent_ = true;
  const uint64_t gen = ++timer_gen_;
  timer_.expires_after(kGoawayWait);
  timer_.async_wait([self = Self(), gen](error_code ec) {
    if (!ec && gen == self->timer_gen_) self->Close();
  });
  Flush();
}

void H2Session::Refuse(uint32_t code) {
  if (closed_ || finishing_ || input_closed_) return;
  // Makes later calls return early, and OnBeginHeaders refuse streams that begin in the rest of
  // the bytes at hand. No Flush here: this runs inside mem_recv, and OnRead flushes afterwards.
  input_closed_ = true;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), code, nullptr, 0);
  const uint64_t gen = ++timer_gen_;
  timer_.expires_after(kGoawayWait);
  timer_.async_wait([self = Self(), gen](error_code ec) {
    if (!ec && gen == self->timer_gen_) self->Close();
  });
}

void H2Session::Finish() {
  if (closed_ || finishing_) return;
  finishing_ = true;
  const uint64_t gen = ++timer_gen_;
  // One limit covers both the TLS shutdown and all of Linger's reads; further bytes do not extend
  // it.
  timer_.expires_after(kLingerTime);
  timer_.async_wait([self = Self(), gen](error_code ec) {
    if (!ec && gen == self->timer_gen_) self->Close();
  });
  stream_.async_shutdown([self = Self()](error_code ec) {
    self->Guarded([&] {
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      error_code ignored;
      self->stream_.next_layer().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      self->Linger();
    });
  });
}

void H2Session::Linger() {
  // The buffer may have been given back while the connection was idle. Bytes are read below TLS
  // and overwrite each other.
  if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  stream_.next_layer().async_read_some(net::buffer(rbuf_.get(), kReadChunk),
                                       [self = Self()](error_code ec, size_t) {
                                         self->Guarded([&] {
                                           if (self->closed_) return;
                                           if (ec) {
                                             self->Close();  // the client has closed too
                                             return;
                                           }
                                           self->Linger();
                                         });
                                       });
}

void H2Session::ChargeReset() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - reset_budget_at_).count();
  // Refills by elapsed time up to the burst. With 0.5 left, 0.2 s later it is 0.5 + 0.2 * 10 =
  // 2.5, and this reset leaves 1.5; only 0.02 s later it is 0.7, and the connection is refused.
  reset_budget_ = std::min(kH2ResetBurst, reset_budget_ + elapsed * kH2ResetsPerSecond);
  reset_budget_at_ = now;
  if (reset_budget_ >= 1) {
    reset_budget_ -= 1;
    return;
  }
  Refuse(NGHTTP2_ENHANCE_YOUR_CALM);
}

void H2Session::ArmIdle() {
  if (closed_ || goaway_sent_) return;
  if (header_open_ == 0 && !streams_.empty()) {
    // With streams open and no header block pending there is no limit; the new number disarms the
    // running timer.
    ++timer_gen_;
    return;
  }
  const uint64_t gen = ++timer_gen_;
  timer_.expires_after(shared_.options().header_timeout);
  timer_.async_wait([self = Self(), gen](error_code ec) {
    if (!ec && gen == self->timer_gen_) self->Guarded([&] { self->Terminate(NGHTTP2_NO_ERROR); });
  });
}
}  // namespace h2

std::shared_ptr<SessionBase> NewH2Session(SharedState& shared, boost::asio::io_context& ctx,
                                          TlsStream stream, std::string remote_addr,
                                          uint16_t remote_port) {
  // Must be a shared_ptr, since every handler keeps the session alive through Self().
  return std::make_shared<h2::H2Session>(shared, ctx, std::move(stream), std::move(remote_addr),
                                         remote_port);
}

}  // namespace pkg::api::httpserver
