// The profiling listener: a small plain-HTTP server of its own that serves
// the profiling endpoints under /debug/pprof/ on all interfaces.
//
//   /debug/pprof/          index of the endpoints (HTML)
//   /debug/pprof/cmdline   the command line, arguments separated by NUL bytes
//   /debug/pprof/profile   a CPU profile over `seconds` seconds (default 30),
//                          in the gperftools CPU profile format that pprof reads
//   /debug/pprof/symbol    address-to-name lookup for pprof ("num_symbols: 1"
//                          on GET; POST "0x...+0x..." for names)
//   /debug/pprof/trace     501: execution traces have no C++ counterpart
//
// The listener is for operators on a trusted network: like the runtime
// endpoints it stands in for, it has no authentication of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/config/common.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"

namespace pkg::pprof {

class Server {
 public:
  // Binds port `port` on all interfaces (IPv6 and IPv4; port 0 picks a free
  // one). Errors read like "listen tcp :6060: bind: address already in use".
  static Result<std::unique_ptr<Server>> Listen(uint16_t port);
  ~Server();

  uint16_t port() const;
  // Accepts connections until Stop (each served on a thread of its own, at
  // most 16 at a time). Returns the error that ended serving; after Stop,
  // "pprof server closed".
  Status Serve();
  // Makes Serve return; connections being served finish on their own.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The profiling task of start-up. Returns at once. When `pprof.IsEnabled`,
// a thread of its own logs "pprof launch at <port>" at info level, serves
// ":<port>" (pprof.Host is not used) and, when serving fails or ends, logs
// "pprof start err: <error>" at warning level and ends. Nothing it does
// affects the rest of the service.
void StartProfiling(const config::Pprof& pprof, const logger::Logger& logger);

}  // namespace pkg::pprof
