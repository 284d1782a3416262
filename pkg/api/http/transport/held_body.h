// A request body held in memory whole before its request's chain runs, and
// the share of the listener's body budget that it takes (internal to the
// transport).
//
// The connection's thread fills it (TryReserve, Room, Commit) and ends it
// (Complete, CompleteWith); only then does the chain start, and the worker
// running the chain reads it (Read, TakeAll) while the connection leaves it
// alone. Once the chain has returned, or when it never runs, the connection
// calls Release(): the storage goes and its budget comes back.
//
// Every byte the body holds is within its reservation: the bytes are kept in
// blocks of at most kBlockBytes allocated as they arrive (a growing body is
// never copied to a larger buffer, and nothing is allocated ahead of what is
// reserved), and a block is freed as soon as the chain has read it. The
// reservation itself stays until Release(), so it also covers the copy that
// the chain makes while it reads (a parsed form, a JSON text): the held
// bytes and that copy together stay within the reservation and one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pkg/api/http/request.h"
#include "pkg/api/http/transport/body_budget.h"

namespace pkg::api::httpserver {

class HeldBody final : public BodySource {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;

  explicit HeldBody(BodyBudget& budget) : budget_(budget) {}
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  ~HeldBody() override { Release(); }

  // ---- the connection's side ----

  // Takes `n` more bytes of the budget for the body; false when the budget
  // has no room for them.
  bool TryReserve(uint64_t n);
  // Budget bytes taken so far.
  uint64_t reserved() const { return reserved_; }
  // Body bytes received so far.
  uint64_t size() const { return received_; }
  // Writable space after the bytes received: within what is reserved, within
  // `limit` bytes of body in all, and within one block (empty when either
  // bound is reached).
  std::span<char> Room(uint64_t limit);
  // `n` bytes were written at the start of Room().
  void Commit(size_t n);
  // Stores `data` (within what is reserved: the caller has checked).
  void Append(const char* data, size_t n);
  // The body has arrived whole; the chain reads it.
  void Complete() {}
  // The chain reads what has arrived, then gets `e`.
  void CompleteWith(const Error& e) { error_ = e; }
  // Drops the body and gives its budget back; ready for the next request.
  void Release();

  // Bytes of storage held now (blocks not yet freed).
  uint64_t held() const { return allocated_; }

  // ---- the worker's side ----

  Result<size_t> Read(std::span<char> dst) override;
  std::optional<std::string> TakeAll() override;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t size = 0;
  };
  void FreeFront();

  BodyBudget& budget_;
  std::deque<Block> blocks_;
  size_t front_pos_ = 0;      // bytes of the first block already read
  uint64_t received_ = 0;     // body bytes received
  uint64_t allocated_ = 0;    // bytes of the blocks held now
  uint64_t allocations_ = 0;  // bytes of every block allocated (bounded by reserved_)
  uint64_t reserved_ = 0;
  bool read_any_ = false;
  std::optional<Error> error_;
};

}  // namespace pkg::api::httpserver
