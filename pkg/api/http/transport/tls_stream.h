// A TLS server stream straight on a non-blocking socket (internal to the
// transport).
//
// OpenSSL reads from and writes to the socket itself: there is no memory BIO
// pair and no buffer of the stream's own, and with SSL_MODE_RELEASE_BUFFERS
// (set on the context) OpenSSL frees its record buffers whenever they are
// empty. An idle connection that waits for readability (async_wait_readable)
// therefore holds little more than its SSL object.
//
// Each asynchronous operation calls OpenSSL at once and, when OpenSSL wants
// the socket to become readable or writable first, waits for that and calls
// again. One read and one write may be pending at the same time. Completion
// handlers run on the socket's executor, never inside the initiating call.
// The stream meets Asio's AsyncReadStream and AsyncWriteStream requirements.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

namespace pkg::api::httpserver {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) throw std::bad_alloc();
    error_code ec;
    socket_.non_blocking(true, ec);
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_accept_state(ssl_);
  }
  TlsStream(TlsStream&& other) noexcept
      : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  template <class Handler>
  void async_handshake(Handler&& handler) {
    Run([this] { return SSL_do_handshake(ssl_); },
        [h = std::forward<Handler>(handler)](error_code ec, size_t) mutable { h(ec); }, false);
  }

  // Waits until a read can make progress: OpenSSL holds received bytes, or
  // the socket is readable. Nothing is allocated meanwhile.
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    if (SSL_has_pending(ssl_)) {
      boost::asio::post(socket_.get_executor(),
                        [h = std::forward<Handler>(handler)]() mutable { h(error_code()); });
      return;
    }
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
  }

  template <class MutableBufferSequence, class Handler>
  void async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    const boost::asio::mutable_buffer b = First<boost::asio::mutable_buffer>(buffers);
    Run([this, b] { return SSL_read(ssl_, b.data(), Clamp(b.size())); },
        std::forward<Handler>(handler), b.size() == 0);
  }

  template <class ConstBufferSequence, class Handler>
  void async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    const boost::asio::const_buffer b = First<boost::asio::const_buffer>(buffers);
    Run([this, b] { return SSL_write(ssl_, b.data(), Clamp(b.size())); },
        std::forward<Handler>(handler), b.size() == 0);
  }

  // Sends close_notify (without waiting for the peer's).
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    Run(
        [this] {
          const int r = SSL_shutdown(ssl_);
          return r >= 0 ? 1 : r;
        },
        [h = std::forward<Handler>(handler)](error_code ec, size_t) mutable { h(ec); }, false);
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer First(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  static int Clamp(size_t n) { return n > (1u << 30) ? (1 << 30) : static_cast<int>(n); }

  // The error of a failed OpenSSL call whose result was `r`; would_block
  // when OpenSSL waits for the socket (`want_write`: for writability).
  error_code ErrorOf(int r, bool& want_write) {
    want_write = false;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ: return boost::asio::error::would_block;
      case SSL_ERROR_WANT_WRITE: want_write = true; return boost::asio::error::would_block;
      case SSL_ERROR_ZERO_RETURN: return boost::asio::error::eof;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          // The peer closed the socket without close_notify.
          if (errno == 0 || r == 0) return boost::asio::ssl::error::stream_truncated;
          return error_code(errno, boost::asio::error::get_system_category());
        }
        [[fallthrough]];
      default:
        return error_code(static_cast<int>(ERR_get_error()),
                          boost::asio::error::get_ssl_category());
    }
  }

  // Calls `op` until it succeeds or fails for good, waiting for the socket
  // as OpenSSL asks; then `handler(ec, bytes)` on the executor.
  template <class Op, class Handler>
  void Run(Op op, Handler&& handler, bool empty) {
    using H = std::decay_t<Handler>;
    struct Attempt {
      TlsStream* self;
      Op op;
      H handler;
      bool first = true;  // still inside the initiating call

      void operator()(error_code ec = {}) {
        size_t n = 0;
        // A closed socket's number may already belong to another connection:
        // OpenSSL must not touch it.
        if (!ec && !self->socket_.is_open()) ec = boost::asio::error::bad_descriptor;
        if (!ec) {
          ERR_clear_error();
          errno = 0;
          const int r = op();
          if (r > 0) {
            n = static_cast<size_t>(r);
          } else {
            bool want_write = false;
            ec = self->ErrorOf(r, want_write);
            if (ec == boost::asio::error::would_block) {
              first = false;
              auto& socket = self->socket_;
              socket.async_wait(want_write ? boost::asio::ip::tcp::socket::wait_write
                                           : boost::asio::ip::tcp::socket::wait_read,
                                std::move(*this));
              return;
            }
          }
        }
        Complete(ec, n);
      }
      void Complete(error_code ec, size_t n) {
        if (!first) {
          handler(ec, n);
          return;
        }
        boost::asio::post(self->socket_.get_executor(),
                          [h = std::move(handler), ec, n]() mutable { h(ec, n); });
      }
    };
    Attempt a{this, std::move(op), std::forward<Handler>(handler)};
    if (empty) {
      a.Complete(error_code(), 0);
      return;
    }
    a();
  }

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace pkg::api::httpserver
