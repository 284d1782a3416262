#include "pkg/api/http/transport/listener.h"

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "pkg/api/http/transport/listener_impl.h"
#include "pkg/api/http/transport/session.h"
#include "pkg/core/cores.h"
#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace pkg::api::httpserver {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// These errors pass by themselves, so Accept() goes on after them; any other error ends accepting
// and reaches the caller through Wait().
bool TransientAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec.value() == ENFILE ||
         ec == net::error::connection_aborted;
}

// Splits "host:port"; the host may be empty or a bracketed IPv6 literal.
Result<tcp::endpoint> ResolveAddress(net::io_context& ctx, std::string_view address) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:80" gives "[::1]" and "80". An
  // unbracketed "::1:80" leaves the host "::1", which is refused below for its colon.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  auto port = pkg::ParseInt<uint16_t>(port_text);
  if (!port) return Fail(Sprintf("invalid port %q", port_text));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("too many colons in address");
  }
  // Open() clears v6_only for this wildcard so that it takes IPv4 too, and falls back to the IPv4
  // wildcard where IPv6 cannot be opened.
  if (host.empty()) return tcp::endpoint(net::ip::address_v6::any(), *port);
  error_code ec;
  auto addr = net::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(addr, *port);
  // The lookup blocks the caller, and only the first address found is used.
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
  if (ec || results.empty()) return Fail("lookup " + std::string(host) + ": " + ec.message());
  return results.begin()->endpoint();
}

}  // namespace

void Listener::Impl::Accept() {
  // The stop closes the acceptor on this thread, between two handlers. A
  // completion queued before the close (an accept that succeeded at once, or
  // the retry timer) still runs afterwards and lands here: the loop ends,
  // instead of accepting on the closed descriptor, which would fail the
  // server with "Bad file descriptor" in the middle of a graceful stop.
  if (!acceptor->is_open()) return;
  net::io_context& ctx = *contexts[next_context++ % contexts.size()];
  acceptor->async_accept(ctx, [this, &ctx](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!acceptor->is_open()) return;  // stopped; a connection accepted just before is dropped
    if (ec) {
      if (!TransientAcceptError(ec)) {
        Fail(Error("accept tcp " + address + ": " + ec.message()));
        return;
      }
      // Out of descriptors or memory for a moment: wait and go on.
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](error_code ec) {
        if (!ec) Accept();
      });
      return;
    }
    OnAccepted(ctx, std::move(socket));
    Accept();
  });
}

void Listener::Impl::OnAccepted(net::io_context& ctx, tcp::socket socket) {
  error_code ec;
  if (shared.draining()) {
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<SessionBase> s = NewSession(shared, ctx, std::move(socket));
  shared.Register(s);
  // This still runs on the acceptor's thread; posting moves the session's first step to the thread
  // that runs ctx. The lambda's copy of s keeps the session alive until then.
  net::post(ctx, [s] { s->Start(); });
}

void Listener::Impl::Fail(Error e) {
  std::lock_guard lock(state_mu);
  // The first failure is kept, as later ones may only follow from it.
  if (!failure) failure = std::move(e);
  state_cv.notify_all();
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Listener>> Listener::Open(const Server& server, std::string_view address,
                                                 std::shared_ptr<TLSContext> tls,
                                                 const ServeOptions& options) {
  const size_t cores = pkg::UsableCores();
  WorkerPool::Sizing sizing;
  sizing.min_threads = options.min_workers ? options.min_workers : cores;
  sizing.runnable_threads = options.runnable_workers ? options.runnable_workers : cores;
  sizing.max_threads = options.max_workers;
  sizing.idle_timeout = options.idle_worker_timeout;
  auto impl =
      std::make_unique<Impl>(server, options, std::move(tls), std::make_unique<WorkerPool>(sizing));
  impl->address = std::string(address);
  const size_t io_threads = options.io_threads ? options.io_threads : cores;
  for (size_t i = 0; i < io_threads; ++i) {
    impl->contexts.push_back(std::make_unique<net::io_context>(1));
    // A context makes its reactor (an epoll set, a timer and a wake-up
    // descriptor) for its first socket. Made here, so that the process's
    // descriptors stay as they are at start-up instead of growing by three
    // for each I/O thread that its first connections reach.
    tcp::socket warm(*impl->contexts.back());
  }
  auto fail = [&](std::string_view op, const std::string& reason) {
    return pkg::Fail("listen tcp " + std::string(address) + ": " + std::string(op) + reason);
  };
  auto endpoint = ResolveAddress(*impl->contexts[0], address);
  if (!endpoint) return fail("", endpoint.error().Text());

  impl->acceptor.emplace(*impl->contexts[0]);
  tcp::acceptor& acc = *impl->acceptor;
  error_code ec;
  acc.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 on this host: every interface over IPv4.
    *endpoint = tcp::endpoint(net::ip::address_v4::any(), endpoint->port());
    acc.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("socket: ", ec.message());
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    acc.set_option(net::ip::v6_only(false), ec);
  }
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(*endpoint, ec);
  if (ec) return fail("bind: ", ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec.message());
  impl->port = acc.local_endpoint(ec).port();
  impl->accept_retry.emplace(*impl->contexts[0]);
  server.Build();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::port() const { return impl_->port; }

const Server& Listener::server() const { return impl_->server; }

void Listener::Start() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.state_mu);
    if (im.started) return;
    im.started = true;
  }
  // Without a guard, run() would return at once on a context that has no connection yet, and its
  // thread would end.
  for (auto& ctx : im.contexts) im.guards.push_back(net::make_work_guard(*ctx));
  net::post(*im.contexts[0], [&im] { im.Accept(); });
  for (auto& ctx : im.contexts) {
    im.threads.emplace_back([&im, c = ctx.get()] {
      for (;;) {
        // A failure of one connection's step never stops serving: report it
        // and go on with the others.
        try {
          // A normal return means that Stop() stopped the context. After an exception, run() may
          // be called again without a restart, so the loop resumes with the next handler.
          c->run();
          return;
        } catch (const std::exception& e) {
          im.shared.Report(std::string("http server: ") + e.what());
        } catch (...) {
          im.shared.Report("http server: unknown failure");
        }
      }
    });
  }
}

Status Listener::Wait() {
  Impl& im = *impl_;
  std::unique_lock lock(im.state_mu);
  // Waiting ends on a failure too, but does not stop the listener; the caller still has to.
  im.state_cv.wait(lock, [&] { return im.stopped_all || im.failure.has_value(); });
  if (im.failure) return pkg::Fail(*im.failure);
  return Ok();
}

bool Listener::Shutdown(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  // Draining begins before the acceptor closes, so a connection accepted in between is closed by
  // OnAccepted().
  im.shared.BeginDrain();
  if (!im.threads.empty()) {
    // No new connections.
    net::post(*im.contexts[0], [&im] {
      error_code ec;
      im.acceptor->close(ec);
      im.accept_retry->cancel();
    });
    // Connections that multiplex requests announce the stop at once.
    for (auto& s : im.shared.LiveSessions()) net::post(s->context(), [s] { s->Drain(); });
  }
  // The result tells whether requests ended within the timeout; Stop() follows either way and
  // cancels those left.
  const bool done = im.shared.WaitNoRequests(timeout);
  Stop();
  return done;
}

// Must not run on one of the I/O threads, which would then join itself. `stopped` marks the one
// caller that does the work, `stopped_all` its end; a listener that was never started only sets
// the flags.
void Listener::Stop() {
  Impl& im = *impl_;
  {
    std::unique_lock lock(im.state_mu);
    if (im.stopped) {
      // Another thread stops: wait for it.
      im.state_cv.wait(lock, [&] { return im.stopped_all; });
      return;
    }
    im.stopped = true;
  }
  if (!im.threads.empty()) {
    // No new connections; close the live ones (this cancels running
    // requests).
    net::post(*im.contexts[0], [&im] {
      error_code ec;
      im.acceptor->close(ec);
      im.accept_retry->cancel();
    });
    std::vector<std::shared_ptr<SessionBase>> live = im.shared.LiveSessions();
    for (auto& s : live) net::post(s->context(), [s] { s->Close(); });
    // The posted handlers hold their own references; dropping these lets closed sessions go while
    // the contexts still run.
    live.clear();
    // Cancelled chains finish while the I/O threads still serve them; one
    // that ignores its cancellation is waited for only so long.
    if (!im.shared.pool().WaitIdleFor(im.shared.options().stop_wait)) {
      im.abandoned = true;
      im.shared.Report("http server: requests still running at stop were abandoned");
    }
    // All contexts are told to stop before the first join, so the threads wind down together.
    // stop() ends run() despite the work guards.
    for (auto& ctx : im.contexts) ctx->stop();
    for (auto& t : im.threads) t.join();
    im.threads.clear();
    im.guards.clear();
  }
  {
    std::lock_guard lock(im.state_mu);
    im.stopped_all = true;
  }
  im.state_cv.notify_all();
}

Listener::~Listener() {
  Stop();
  if (impl_->abandoned) {
    // Abandoned chains still use the connections, the I/O contexts and the
    // pool: keep them until the process's exit, which follows such a stop.
    // They stay reachable from here, so leak checkers see memory held on
    // purpose rather than lost.
    static std::mutex kept_mu;
    // A pointer that is never deleted: no destructor runs for the kept listeners at exit.
    static auto* kept = new std::vector<std::unique_ptr<Impl>>();
    std::lock_guard lock(kept_mu);
    kept->push_back(std::move(impl_));
    return;
  }
  // Workers are idle; join them before the I/O contexts go.
  impl_->shared.EndPool();
}

}  // namespace pkg::api::httpserver
