// The HTTP/2 connection behind NewH2Session (internal to the transport). Its
// members are defined by concern:
//   h2_session.cc  the connection: start, stop, socket reads and writes,
//                  the header and idle limits;
//   h2_frames.cc   the library's callbacks for received and sent frames;
//   h2_streams.cc  a stream's request: its head, its body, its chain;
//   h2_answers.cc  writing a stream's answer.
// Everything runs on the connection's thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/api/http/transport/h2_session.h"
#include "pkg/api/http/transport/held_body.h"
#include "pkg/api/http/transport/session.h"
#include "pkg/api/http/transport/tls_stream.h"

namespace pkg::api::httpserver::h2 {

// One request of the connection, from its header block until both sides
// have closed the stream.
struct H2Stream {
  int32_t id = 0;
  Request::Init init;
  std::string authority;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool head_done = false;  // the header block is complete
  // The body, held whole before the chain starts; null when the request has
  // none. The chain reads it; it is released when the chain has returned,
  // or at once when the chain never runs.
  std::unique_ptr<HeldBody> body;
  uint64_t body_limit = 0;  // the most of it read: the route's or the server's
  std::unique_ptr<boost::asio::steady_timer> idle;  // body idle limit before the chain
  bool remote_ended = false;                        // the client has sent END_STREAM
  bool dispatched = false;                          // the chain has been started
  bool handled = false;                             // the answer is known (chain done or refused)
  bool closed = false;                              // the stream is gone (the answer is dropped)
  bool counted = false;                             // counted in the listener's requests in flight
  // Counted against kH2MaxConcurrentStreams: from its header block until
  // the stream is closed and its chain, if started, has returned.
  bool live = true;
  Context::CancelFunc cancel;
  // A request whose chain is to start once the received bytes at hand have
  // been taken in (a reset among them ends it first).
  std::unique_ptr<Request> starting;
  // The answer's body and how much of it has gone to the library.
  std::string out;
  size_t out_pos = 0;
};

class H2Session final : public SessionBase {
 public:
  using Stream = TlsStream;
  using error_code = boost::system::error_code;

  H2Session(SharedState& shared, boost::asio::io_context& ctx, Stream stream,
            std::string remote_addr, uint16_t remote_port);
  ~H2Session() override;

  boost::asio::io_context& context() override { return ctx_; }
  void Start() override;
  void Close() override;
  void Drain() override;

 private:
  std::shared_ptr<H2Session> Self() {
    return std::static_pointer_cast<H2Session>(shared_from_this());
  }

  // ---- the connection (h2_session.cc) ----

  bool Init();
  void Read();
  void OnReadable(error_code ec);
  void OnRead(error_code ec, size_t n);
  // Writes what the library has to send; one write at a time. Closes the
  // connection once neither side has anything left to say.
  void Flush();
  void OnWritten(error_code ec);
  // Ends the connection with GOAWAY(`code`) after what is queued; closes it
  // anyway when that cannot be written in time.
  void Terminate(uint32_t code);
  // Ends the connection with GOAWAY(`code`) naming the streams begun so
  // far: what the client sends from then on is dropped unread, those streams
  // are answered as far as they can be without it, and the connection closes
  // once they are, or after kGoawayWait.
  void Refuse(uint32_t code);
  // Once neither side has anything left to say: close_notify, the sending
  // side shut, then what the client still sends is read and dropped until it
  // closes or kLingerTime passes. Closing a socket with unread bytes resets
  // the connection, and the client's system may then drop answers that its
  // program has not read yet.
  void Finish();
  void Linger();
  // While a header block is incomplete it must finish within the header
  // limit; a connection without streams is closed after the same time.
  void ArmIdle();
  // A stream reset by the client or refused by the server takes one from the
  // connection's reset budget; a connection that has used it up gets
  // GOAWAY(ENHANCE_YOUR_CALM).
  void ChargeReset();

  // ---- library callbacks (h2_frames.cc; on the connection's thread, inside
  // mem_recv or mem_send) ----

  // Runs a callback's work; a failure becomes the library's callback failure,
  // which ends the connection.
  template <class F>
  static int Callback(void* user, F&& f);
  H2Stream* Find(int32_t id);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user);

  // ---- requests (h2_streams.cc) ----

  // Ends a stream's request: its context is cancelled unless its chain is
  // done, and it no longer counts as in flight. A body that no chain reads
  // goes now (a running chain's goes when it returns).
  void EndStream(H2Stream& s);
  void EndAll();
  void OnRequestHead(H2Stream& s, bool end_stream);
  // A body past its limit: past the route's, the route answers (its chain
  // reads what has arrived, then ErrBodyTooLarge()); past the server's, 413.
  void OverLimit(H2Stream& s);
  // Answers `status` without running the chain; the body goes.
  void RefuseBody(H2Stream& s, int status);
  // Starts the request's chain (once), after the received bytes at hand have
  // been taken in (StartChains).
  void Dispatch(H2Stream& s);
  // Hands the requests of Dispatch to the worker pool; a request whose stream
  // has been reset meanwhile never runs.
  void StartChains();
  // A request that Dispatch prepared and that never runs.
  void NeverRan(H2Stream& s);
  // The stream no longer counts against the stream limit once it is closed
  // and no chain of it runs.
  void ReleaseIfDone(H2Stream& s);
  // The stream's body no longer waits for its chain to start.
  void StopWaiting(H2Stream& s);
  // A body that receives no byte for the idle limit before its chain has
  // started ends the request: 408, as on HTTP/1.1.
  void ArmBodyIdle(H2Stream& s);
  void OnBodyIdle(H2Stream& s);

  // ---- answers (h2_answers.cc) ----

  void OnHandled(H2Stream& s, Request& req);
  // An answer of the transport itself, without running the chain (inside a
  // callback: the caller of the library sends it).
  void AnswerPlain(H2Stream& s, int status);
  void Submit(H2Stream& s, int status, std::vector<std::pair<std::string, std::string>> fields);
  // Hands the library the next piece of an answer's body, as far as the
  // client's window allows; the stream's entry lives until it is closed.
  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*);

  boost::asio::io_context& ctx_;
  Stream stream_;
  boost::asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;
  nghttp2_session* session_ = nullptr;

  std::unique_ptr<char[]> rbuf_;  // null while idle
  std::string wbuf_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool goaway_sent_ = false;
  bool input_closed_ = false;  // what the client sends is dropped unread (Refuse)
  bool finishing_ = false;     // Finish has begun
  // The connection counts as a request in flight from a graceful stop's
  // beginning until it has closed, so that the stop waits for its writes.
  bool counted_in_stop_ = false;
  int header_open_ = 0;  // header blocks begun and not yet complete
  // Streams counted against kH2MaxConcurrentStreams (H2Stream::live).
  uint32_t live_streams_ = 0;
  double reset_budget_;
  std::chrono::steady_clock::time_point reset_budget_at_;
  std::vector<std::shared_ptr<H2Stream>> starting_;  // requests for StartChains
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
};

}  // namespace pkg::api::httpserver::h2
