// Client connections to the platform's gRPC services.
//
// New turns one client entry of the configuration (services.grpc.<name>) into
// a Connection: plaintext or TLS with the entry's inline client certificate,
// to one host or spread round-robin over several. Nothing is dialled by New;
// each channel connects on its first call and reconnects by itself.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/common.h"
#include "pkg/core/error.h"

namespace pkg::grpc_client {

// The channels of one client entry: one per host, each resolving its host by
// DNS and re-resolving it as gRPC does. With one host the channel uses gRPC's
// default policy (the first reachable address). With several, each channel
// balances round-robin over its host's addresses and Pick() rotates the calls
// over the hosts whose channel is ready.
//
// Thread safety: safe for concurrent use; shared by every request of its
// adapter for the life of the process.
class Connection {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The longest a call may take when its entry has no callTimeOut.
  static constexpr std::chrono::seconds kDefaultCallTimeout{30};

  explicit Connection(std::vector<std::shared_ptr<::grpc::Channel>> channels,
                      std::chrono::nanoseconds call_timeout = kDefaultCallTimeout)
      : channels_(std::move(channels)), call_timeout_(call_timeout) {}

  const std::vector<std::shared_ptr<::grpc::Channel>>& channels() const { return channels_; }

  // Upper bound of every call on this connection; a request context with an
  // earlier deadline ends the call earlier.
  std::chrono::nanoseconds call_timeout() const { return call_timeout_; }

  // Index of the channel the next call takes: the next ready channel in
  // rotation, or the next in rotation when none is ready (its call then waits
  // for the connection or fails as gRPC decides). Idle channels met on the
  // way are told to connect. kNone when the entry has no host.
  size_t Pick() const;

 private:
  std::vector<std::shared_ptr<::grpc::Channel>> channels_;
  std::chrono::nanoseconds call_timeout_;
  // Rotation counter; the one piece of mutable state, atomic.
  mutable std::atomic<size_t> next_{0};
};

// Builds the connection of one client entry.
//
// Every call on it is bounded by the entry's callTimeOut when that is
// positive, else by Connection::kDefaultCallTimeout: a peer that never
// answers fails the call instead of holding the request for ever. (The
// entry's requestTimeOut is the adapters' own, tighter limit of their user
// lookups, applied through the call's context.) Proxy variables of the
// environment are not followed: the channels connect to the hosts directly.
//
// TLS (ssl.isEnabled): ssl.client.cert is parsed as a PEM certificate chain
// and ssl.client.privateKey as its key; the chain is presented to the server
// and its certificates are the trust pool for the server's certificate, which
// is checked against the host name unless ssl.server.insecureSkipVerify is
// set. Errors: "tls: ..." when the chain or the key cannot be parsed or the
// key does not match the certificate (never quoting the key); "grpc client:
// malformed host ..." when a host is not a host and port. An empty host list
// gives a connection whose calls fail with Unavailable.
Result<std::shared_ptr<const Connection>> New(const config::GRPCClient& entry);

// Interceptors installed on every channel of a connection to several hosts:
// the tracing client interceptor (a client span per call, the trace context
// injected into the call's metadata; see pkg/tracing/grpc_interceptor.h).
// Connections to one host get no interceptors, so their calls are not traced.
std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>>
MultiHostInterceptors();

// A generated stub per channel of a connection; Next() gives the stub of the
// channel that the next call takes, or null when the connection has no host.
template <class Service>
class Stubs {
 public:
  using Stub = typename Service::Stub;

  explicit Stubs(std::shared_ptr<const Connection> connection)
      : connection_(std::move(connection)) {
    for (const auto& channel : connection_->channels()) stubs_.push_back(Service::NewStub(channel));
  }

  Stub* Next() const {
    const size_t i = connection_->Pick();
    return i < stubs_.size() ? stubs_[i].get() : nullptr;
  }

  std::chrono::nanoseconds call_timeout() const { return connection_->call_timeout(); }

 private:
  std::shared_ptr<const Connection> connection_;
  std::vector<std::unique_ptr<Stub>> stubs_;
};

}  // namespace pkg::grpc_client
