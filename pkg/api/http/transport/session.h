// One connection of a Listener. HTTP/1.1 (plain, or TLS without "h2" in
// ALPN): reads request heads, runs each request's chain on the worker pool,
// feeds the handler its body, and writes the answers in order. A TLS
// connection whose client chose "h2" is handed to an HTTP/2 session
// (h2_session.h) after the handshake.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/api/http/transport/shared_state.h"

namespace pkg::api::httpserver {

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  explicit SessionBase(SharedState& shared) : shared_(shared) {}
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Closes the connection; on the connection's thread.
  virtual void Close() = 0;
  // A graceful stop has begun; on the connection's thread. A connection
  // that answers one request at a time closes after its current answer by
  // itself (SharedState::draining).
  virtual void Drain() {}
  virtual boost::asio::io_context& context() = 0;

 protected:
  // Runs one step of the connection. A failure that escapes it (a parser or
  // allocation failure) is reported and ends this connection only, never the
  // server.
  template <class F>
  void Guarded(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      StepFailed(e);
    }
  }

  SharedState& shared_;

 private:
  void StepFailed(const std::exception& e);
};

// A new connection on `socket`, served on `ctx`; TLS when the listener has a
// TLS context. Start() it on `ctx`.
std::shared_ptr<SessionBase> NewSession(SharedState& shared, boost::asio::io_context& ctx,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace pkg::api::httpserver
