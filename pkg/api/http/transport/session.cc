// One HTTP/1.1 connection: its life (close, timers, reading) and the stream
// it serves, plain TCP or TLS (Session<kTLS>); the protocol's request and
// answer halves are in http1_request.cc and http1_answer.cc.
#include "pkg/api/http/transport/session.h"

#include <array>
#include <cstring>
#include <type_traits>

#include <boost/asio/write.hpp>

#include "pkg/api/http/transport/h2_session.h"
#include "pkg/api/http/transport/http1_session.h"
#include "pkg/api/http/transport/tls_context.h"
#include "pkg/api/http/transport/tls_stream.h"

namespace pkg::api::httpserver {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Http1Session::Http1Session(SharedState& shared, net::io_context& ctx)
    : SessionBase(shared), ctx_(ctx), timer_(ctx), body_(shared.budget()) {}

Http1Session::~Http1Session() {
  if (in_flight_) shared_.EndRequest();
  shared_.Forget(this);
}

void Http1Session::Close() {
  if (phase_ == Phase::kClosed) return;
  const bool handling = phase_ == Phase::kHandling;
  phase_ = Phase::kClosed;
  ++timer_gen_;
  timer_.cancel();
  CloseSocket();
  if (handling) {
    cancel_();
  } else {
    // No chain holds the body: its storage and budget can go now.
    body_.Release();
    if (in_flight_) {
      in_flight_ = false;
      shared_.EndRequest();
    }
  }
}

void Http1Session::ArmTimer(std::chrono::milliseconds after) {
  const uint64_t gen = ++timer_gen_;
  timer_.expires_after(after);
  timer_.async_wait([self = Self(), gen](error_code ec) {
    if (!ec && gen == self->timer_gen_) self->Guarded([&] { self->OnTimeout(); });
  });
}

void Http1Session::OnTimeout() {
  switch (phase_) {
    case Phase::kHeader:
    case Phase::kHandshake: Close(); break;
    case Phase::kBody:
      // No body byte for the idle limit: the request ends here.
      Reject(408);
      break;
    case Phase::kBudget: AwaitBudget(); break;
    case Phase::kLingering: Close(); break;
    default: break;
  }
}

void Http1Session::EnsureRead() {
  if (reading_ || eof_ || phase_ == Phase::kClosed || phase_ == Phase::kHandshake ||
      phase_ == Phase::kBudget) {
    return;
  }
  if ((phase_ == Phase::kHandling) && buf_.size() >= kReadAhead) return;
  reading_ = true;
  if (buf_.size() == 0 && phase_ != Phase::kBody) {
    // Nothing buffered and no body on its way: an idle connection (one
    // awaiting its next request, or a hang-up while its request runs)
    // holds no receive storage. It waits until bytes arrive (or TLS holds
    // some) and only then takes storage and reads them.
    buf_.shrink();
    WaitReadable();
    return;
  }
  ReadSome();
}

void Http1Session::OnRead(error_code ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::kClosed) return;
  buf_.commit(n);
  if (ec) eof_ = true;
  switch (phase_) {
    case Phase::kHeader: ParseHeader(); break;
    case Phase::kBody:
      if (n > 0) ArmTimer(shared_.options().body_idle_timeout);
      ReadBody();
      break;
    case Phase::kHandling:
      // The client went away while its request runs: stop the request's
      // outgoing work.
      if (eof_ && !handled_) cancel_();
      EnsureRead();
      break;
    case Phase::kLingering:
      buf_.consume(buf_.size());
      if (eof_) {
        Close();
      } else {
        EnsureRead();
      }
      break;
    case Phase::kHandshake:
    case Phase::kBudget:
    case Phase::kClosed: break;
  }
}

namespace {

template <bool kTLS>
class Session final : public Http1Session {
  using Stream = std::conditional_t<kTLS, TlsStream, tcp::socket>;

 public:
  Session(SharedState& shared, net::io_context& ctx, tcp::socket socket)
      : Http1Session(shared, ctx), stream_(MakeStream(shared, std::move(socket))) {
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_addr_ = addr.to_string();
      remote_port_ = ep.port();
    }
  }

  void Start() override {
    Guarded([&] {
      if constexpr (kTLS) {
        phase_ = Phase::kHandshake;
        ArmTimer(shared_.options().header_timeout);
        stream_.async_handshake(
            [self = Self()](error_code ec) { self->Guarded([&] { self->OnHandshake(ec); }); });
      } else {
        // Reads after a wait for readability (EnsureRead) must not block.
        error_code ec;
        Socket().non_blocking(true, ec);
        if (ec) {
          Close();
          return;
        }
        BeginRequest();
      }
    });
  }

 private:
  static Stream MakeStream(SharedState& shared, tcp::socket socket) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), shared.tls()->ctx.native_handle());
    } else {
      (void)shared;
      return socket;
    }
  }

  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void ReadSome() override {
    stream_.async_read_some(buf_.prepare(kReadChunk), [self = Self()](error_code ec, size_t n) {
      self->Guarded([&] { self->OnRead(ec, n); });
    });
  }

  void WaitReadable() override {
    auto on_readable = [self = Self()](error_code ec) {
      self->Guarded([&] { self->OnReadable(ec); });
    };
    if constexpr (kTLS) {
      stream_.async_wait_readable(std::move(on_readable));
    } else {
      Socket().async_wait(tcp::socket::wait_read, std::move(on_readable));
    }
  }

  void Write(std::string_view head, std::string_view body) override {
    std::array<net::const_buffer, 2> bufs{net::buffer(head), net::buffer(body)};
    net::async_write(stream_, bufs, [self = Self()](error_code ec, size_t) {
      self->Guarded([&] { self->OnWritten(ec); });
    });
  }

  void ShutdownSend(error_code& ec) override { Socket().shutdown(tcp::socket::shutdown_send, ec); }

  void CloseSocket() override {
    error_code ec;
    Socket().close(ec);
  }

  void OnReadable(error_code ec) {
    size_t n = 0;
    if constexpr (kTLS) {
      if (!ec && phase_ != Phase::kClosed) {
        stream_.async_read_some(buf_.prepare(kReadChunk), [self = Self()](error_code ec, size_t n) {
          self->Guarded([&] { self->OnRead(ec, n); });
        });
        return;
      }
    } else if (!ec && phase_ != Phase::kClosed) {
      n = Socket().read_some(buf_.prepare(kReadChunk), ec);
      if (ec == net::error::would_block) {
        // Woken without bytes after all: wait again.
        reading_ = false;
        EnsureRead();
        return;
      }
    }
    OnRead(ec, n);
  }

  void OnHandshake(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Close();
      return;
    }
    if constexpr (kTLS) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
        HandOverToH2();
        return;
      }
    }
    BeginRequest();
  }

  // The client chose HTTP/2: an HTTP/2 session takes the connection over
  // and this one ends without touching it again.
  void HandOverToH2() {
    if constexpr (kTLS) {
      DisarmTimer();
      timer_.cancel();
      phase_ = Phase::kClosed;
      std::shared_ptr<SessionBase> next =
          NewH2Session(shared_, ctx_, std::move(stream_), remote_addr_, remote_port_);
      shared_.Register(next);
      next->Start();
    }
  }

  Stream stream_;
};

}  // namespace

void SessionBase::StepFailed(const std::exception& e) {
  shared_.Report(std::string("http server: connection closed: ") + e.what());
  Close();
}

std::shared_ptr<SessionBase> NewSession(SharedState& shared, boost::asio::io_context& ctx,
                                        boost::asio::ip::tcp::socket socket) {
  if (shared.tls()) return std::make_shared<Session<true>>(shared, ctx, std::move(socket));
  return std::make_shared<Session<false>>(shared, ctx, std::move(socket));
}

}  // namespace pkg::api::httpserver
