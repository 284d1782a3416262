// The body of one HTTP/2 request while it arrives (internal to the
// transport).
//
// The connection's thread appends the DATA it receives; the worker running
// the request's chain reads it. What the worker has read is reported back so
// that the connection opens the stream's flow-control window by exactly that
// much: the client never has more unread bytes in flight than the window, and
// a large upload is never held whole before the handler asks for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "pkg/api/http/request.h"

namespace pkg::api::httpserver {

class H2Body final : public BodySource {
 public:
  // `idle_timeout`: a read that waits this long without a byte arriving
  // fails (408). `on_consumed` runs on the reading thread when bytes were
  // read and no earlier report is pending; it hands over to the connection's
  // thread, which then calls TakeConsumed().
  H2Body(std::chrono::milliseconds idle_timeout, std::function<void()> on_consumed)
      : idle_timeout_(idle_timeout), on_consumed_(std::move(on_consumed)) {}

  // ---- the connection's side ----

  void Append(const char* data, size_t n);
  // The client has sent the whole body.
  void End();
  // Reads fail with `e` once the bytes held now are read (the first failure
  // stays).
  void FailWith(const Error& e);
  // Bytes read since the last call (to open the window by).
  size_t TakeConsumed();
  // Drops the bytes held; returns them together with the unreported read
  // bytes: everything that still occupies the connection's window.
  size_t Discard();
  bool failed() const;

  // ---- the worker's side ----

  Result<size_t> Read(std::span<char> dst) override;
  std::optional<std::string> TakeAll() override;

 private:
  const std::chrono::milliseconds idle_timeout_;
  const std::function<void()> on_consumed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t front_pos_ = 0;  // bytes of chunks_.front() already read
  size_t held_ = 0;       // bytes in chunks_ not yet read
  size_t consumed_ = 0;   // read and not yet reported
  bool report_pending_ = false;
  bool ended_ = false;
  bool read_any_ = false;
  std::optional<Error> error_;
};

}  // namespace pkg::api::httpserver
