// One HTTP/1.1 connection (plain or TLS) of a Listener: reads request heads,
// runs each request's chain on the worker pool, feeds the handler its body,
// and writes the answers in order.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "pkg/api/http/listener.h"
#include "pkg/api/http/request.h"

namespace pkg::api::httpserver {

class SessionBase : public BodySource, public std::enable_shared_from_this<SessionBase> {
 public:
  ~SessionBase() override = default;
  virtual void Start() = 0;
  // Closes the connection; on the connection's thread.
  virtual void Close() = 0;
  virtual boost::asio::io_context& context() = 0;
};

// A new connection on `socket`, served on `ctx`; TLS when the listener has a
// TLS context. Start() it on `ctx`.
std::shared_ptr<SessionBase> NewSession(Listener::Impl& l, boost::asio::io_context& ctx,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace pkg::api::httpserver
