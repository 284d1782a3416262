// Test support: a raw HTTP/1.1 client over plain TCP or TLS that can send
// any bytes (malformed, pipelined, byte by byte) and read answers one by one,
// and helpers for test certificates. For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/http/request.h"

namespace pkg::api::httpserver::testing {

struct Reply {
  int status = 0;
  Headers header;
  std::string body;
};

class TestClient {
 public:
  // Connects to 127.0.0.1:`port`; with `tls` performs a TLS handshake that
  // accepts any certificate. Reads give up after `timeout`.
  static std::unique_ptr<TestClient> Connect(
      uint16_t port, bool tls = false,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TestClient();

  // False when the connection failed (see error()).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void Send(std::string_view bytes);
  // Reads one answer; `head` for the answer to a HEAD request (no body).
  // nullopt when the connection ended or timed out first (see error()).
  std::optional<Reply> Read(bool head = false);
  // Sends "METHOD target HTTP/1.1" with Host, the given fields and body
  // (Content-Length added when there is a body), then reads the answer.
  std::optional<Reply> Do(std::string_view method, std::string_view target,
                          std::vector<std::pair<std::string, std::string>> fields = {},
                          std::string_view body = {});
  // True when the server closes the connection within the read timeout
  // (bytes arriving before that are discarded).
  bool WaitClosed();
  void ShutdownWrite();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

// A request in wire form.
std::string RequestText(std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> fields = {},
                        std::string_view body = {});

// A self-signed certificate for "localhost"/127.0.0.1 and its key, in PEM,
// made with the openssl command; empty texts when it is not available.
std::pair<std::string, std::string> SelfSignedPEM();

}  // namespace pkg::api::httpserver::testing
