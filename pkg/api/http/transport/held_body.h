// A request body held in memory whole before its request's chain runs, with
// the share of the listener's body budget that its storage takes (internal to
// the transport).
//
// The connection's thread fills it (TryReserve, Room, Commit) and ends it
// (Complete, CompleteWith); only then does the chain start, and the worker
// running the chain reads it (Read, TakeAll) while the connection leaves it
// alone. Once the chain has returned, or when it never runs, the connection
// calls Release(): the storage goes and its budget comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pkg/api/http/request.h"
#include "pkg/api/http/transport/body_budget.h"

namespace pkg::api::httpserver {

class HeldBody final : public BodySource {
 public:
  explicit HeldBody(BodyBudget& budget) : budget_(budget) {}
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  ~HeldBody() override { Release(); }

  // ---- the connection's side ----

  // Takes `n` more bytes of the budget for the body's storage; false when
  // the budget has no room for them.
  bool TryReserve(uint64_t n);
  // Budget bytes taken so far.
  uint64_t reserved() const { return reserved_; }
  // Body bytes received so far.
  size_t size() const { return used_; }
  // Writable space after the bytes received: up to what is reserved, and up
  // to `limit` bytes of body in all.
  std::span<char> Room(size_t limit);
  // `n` bytes were written at the start of Room().
  void Commit(size_t n) { used_ += n; }
  // The body has arrived whole; the chain reads it.
  void Complete();
  // The chain reads what has arrived, then `e`.
  void CompleteWith(const Error& e);
  // Drops the body and gives its budget back; the object is ready for the
  // next request.
  void Release();

  // ---- the worker's side ----

  Result<size_t> Read(std::span<char> dst) override;
  std::optional<std::string> TakeAll() override;

 private:
  BodyBudget& budget_;
  std::string data_;  // the body's storage; its first used_ bytes are the body
  size_t used_ = 0;   // bytes received
  size_t pos_ = 0;    // bytes handed to the chain
  uint64_t reserved_ = 0;
  std::optional<Error> error_;
};

}  // namespace pkg::api::httpserver
