// The receive buffer of one HTTP/1.1 connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include <boost/asio/buffer.hpp>

namespace pkg::api::httpserver {

// Bytes received and not yet parsed. Unlike Beast's flat_buffer, consume()
// never moves or rewinds storage, so the connection can parse (and consume)
// while a read into the prepared space is still in flight; storage is only
// compacted or grown by prepare(), which runs when no read is pending.
class RecvBuffer {
 public:
  boost::asio::const_buffer data() const { return {buf_.get() + head_, tail_ - head_}; }
  const char* begin() const { return buf_.get() + head_; }
  size_t size() const { return tail_ - head_; }
  size_t capacity() const { return cap_; }
  void consume(size_t n) { head_ += std::min(n, size()); }
  void commit(size_t n) { tail_ += n; }

  boost::asio::mutable_buffer prepare(size_t n) {
    const size_t used = size();
    if (head_ > 0) {
      if (used > 0) std::memmove(buf_.get(), buf_.get() + head_, used);
      head_ = 0;
      tail_ = used;
    }
    if (cap_ - tail_ < n) {
      size_t cap = std::max(cap_ * 2, tail_ + n);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (used > 0) std::memcpy(grown.get(), buf_.get(), used);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    return {buf_.get() + tail_, n};
  }

  // Frees the storage when it is empty and larger than `keep` bytes: an
  // idle connection holds none, and a big request head does not stay.
  void shrink(size_t keep = 0) {
    if (size() == 0 && cap_ > keep) {
      buf_.reset();
      cap_ = head_ = tail_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace pkg::api::httpserver
