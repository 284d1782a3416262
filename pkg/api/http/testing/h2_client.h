// Test support: a small blocking HTTP/2 client over TLS (ALPN "h2") that can
// open several streams at once, send a request body piece by piece, reset a
// stream, and stop reading altogether. For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/http/request.h"

namespace pkg::api::httpserver::testing {

struct H2Reply {
  int status = 0;
  Headers header;  // names in lower case, as sent
  std::string body;
  bool closed = false;      // the stream has ended
  uint32_t reset_code = 0;  // the code of a RST_STREAM that ended it
  bool reset = false;       // it ended by RST_STREAM
};

class H2Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10000};
    // Streams the client opens before the server's SETTINGS arrive.
    uint32_t streams_before_settings = 100;
    // The client's receive window for each stream (answers).
    int32_t window = 65535;
    // The client's receive window for the whole connection.
    int32_t connection_window = 65535;
    // ALPN list offered; {"h2"} by default.
    std::vector<std::string> alpn = {"h2"};
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;

  static std::unique_ptr<H2Client> Connect(uint16_t port, Options options);
  static std::unique_ptr<H2Client> Connect(uint16_t port) { return Connect(port, Options()); }
  ~H2Client();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The protocol the server chose in ALPN ("" without).
  const std::string& alpn() const { return alpn_; }

  // Opens a stream; with `has_body` its body follows through Send().
  int32_t Start(std::string_view method, std::string_view path, const Fields& fields = {},
                bool has_body = false);
  // Queues body bytes of stream `id`; `end` ends the body.
  void Send(int32_t id, std::string_view data, bool end);
  void Reset(int32_t id, uint32_t code);
  // Queues a PING. The server answers PINGs in order with the frames before
  // them: once pongs() counts it, the server has taken in what was written
  // before it (WriteOnly first: the library sends a PING ahead of frames
  // already queued).
  void Ping();
  // PING acknowledgements received.
  int pongs() const { return pongs_; }
  // Exchanges frames until `done()` holds; false when the time passes or
  // the connection ends first.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Exchanges frames until stream `id` has ended; its reply, or nullopt.
  std::optional<H2Reply> Wait(int32_t id);
  // Start + Send (whole body) + Wait.
  std::optional<H2Reply> Do(std::string_view method, std::string_view path,
                            const Fields& fields = {},
                            std::optional<std::string_view> body = std::nullopt);
  // Writes what is queued without reading anything; false when the server
  // stopped taking bytes for `limit`.
  bool WriteOnly(std::chrono::milliseconds limit);

  const H2Reply& reply(int32_t id) { return streams_[id].reply; }
  // Body bytes of stream `id` handed to the connection so far.
  size_t body_sent(int32_t id) { return streams_[id].sent; }
  bool goaway() const { return goaway_; }
  uint32_t goaway_code() const { return goaway_code_; }
  // The server closed the connection: a read found it closed, or a write
  // failed because it was gone.
  bool eof() const { return eof_; }

  struct Impl;

 private:
  struct StreamState {
    H2Reply reply;
    std::string pending;  // body bytes not yet handed over
    bool end = false;
    size_t sent = 0;
  };
  H2Client() = default;
  bool Flush(std::chrono::steady_clock::time_point deadline);
  bool ReadSome(std::chrono::milliseconds wait);

  std::unique_ptr<Impl> impl_;
  std::map<int32_t, StreamState> streams_;
  std::string error_;
  std::string alpn_;
  std::chrono::milliseconds timeout_{10000};
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
  bool eof_ = false;
  int pongs_ = 0;
};

}  // namespace pkg::api::httpserver::testing
