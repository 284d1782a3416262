// The HTTP/1.1 protocol of one connection, apart from the bytes' way in and
// out (internal to the transport). Http1Session reads request heads and
// bodies from its receive buffer, runs each request's chain and queues the
// answers in order; the stream it serves (plain TCP or TLS, session.cc)
// supplies the reads, the writes and the socket's end through the virtual
// steps below. Its members live by concern:
//   session.cc        the connection's life: close, timers, reading, and the
//                     stream side (Session<kTLS>, the TLS handshake, the
//                     hand-over to HTTP/2)
//   http1_request.cc  the request: head, framing checks, the body budget and
//                     the body
//   http1_answer.cc   the chain, the answer's head and the writes
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "pkg/api/http/transport/held_body.h"
#include "pkg/api/http/transport/recv_buffer.h"
#include "pkg/api/http/transport/session.h"
#include "pkg/api/http/transport/shared_state.h"

namespace pkg::api::httpserver {

class Http1Session : public SessionBase {
 public:
  Http1Session(SharedState& shared, boost::asio::io_context& ctx);
  ~Http1Session() override;

  boost::asio::io_context& context() override { return ctx_; }
  void Close() override;

 protected:
  using error_code = boost::system::error_code;
  enum class Phase { kHandshake, kHeader, kBudget, kBody, kHandling, kLingering, kClosed };

  static constexpr size_t kReadChunk = 16 * 1024;
  // Bytes read ahead of the handler while a chain runs; reading pauses beyond.
  static constexpr size_t kReadAhead = 64 * 1024;

  // ---- what the stream supplies ----

  // Reads up to kReadChunk bytes into buf_.prepare(); OnRead when done.
  virtual void ReadSome() = 0;
  // Waits until bytes or the end can be read (or TLS holds bytes); the
  // stream then reads them and calls OnRead.
  virtual void WaitReadable() = 0;
  // Writes both buffers whole; OnWritten when done.
  virtual void Write(std::string_view head, std::string_view body) = 0;
  virtual void ShutdownSend(error_code& ec) = 0;
  virtual void CloseSocket() = 0;

  std::shared_ptr<Http1Session> Self() {
    return std::static_pointer_cast<Http1Session>(shared_from_this());
  }

  // ---- timers (session.cc) ----

  // One timer serves every wait of the connection, each in its own phase: the
  // head limit, the TLS handshake, the body's idle limit, the next look for
  // room in the body budget and the end of lingering. OnTimeout runs when the
  // armed wait ends unreplaced.
  void ArmTimer(std::chrono::milliseconds after);
  // The pending wait stays and is ignored when it fires; re-arming replaces it.
  void DisarmTimer() { ++timer_gen_; }
  void OnTimeout();

  // ---- reading (session.cc) ----

  void EnsureRead();
  void OnRead(error_code ec, size_t n);

  // ---- request head and body (http1_request.cc) ----

  void BeginRequest();
  size_t Put(error_code& ec);
  void ParseHeader();
  int VersionRefusal() const;
  void Reject(int status);
  void OnHead();
  void AwaitBudget();
  void StartBody();
  void ReadBody();
  void FailBody(const Error& e);
  void TooLarge();
  void OverLimit();

  // ---- the chain and the answer (http1_answer.cc) ----

  void Dispatch();
  void OnHandled(Request& req);
  void Enqueue(std::string head, std::string body, bool response);
  void WriteNext();
  void OnWritten(error_code ec);
  void OnAnswered();
  void Linger();

  struct Outgoing {
    std::string head;
    std::string body;
    bool response;  // the answer of the current request (not a 100 Continue)
  };

  boost::asio::io_context& ctx_;
  boost::asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;

  RecvBuffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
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
  uint64_t limit_ = 0;         // the most of the body read: the route's or the server's limit
  std::chrono::steady_clock::time_point budget_deadline_;
};

}  // namespace pkg::api::httpserver
