// Request context: cancellation, deadline and request-scoped values.
//
// A Context is an immutable handle; With... operations return a child that
// shares its parent. Cancelling a context cancels all its children. Values are
// looked up by typed keys, nearest first. Cheap to copy; safe to share.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "pkg/core/error.h"

namespace pkg {

// Identity of a context value; declare one `inline const ContextKey<T> kName;`
// per value kind. Keys compare by address.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Cancels the context it was made with (and that context's children).
  class CancelFunc {
   public:
    CancelFunc() = default;
    explicit CancelFunc(std::stop_source s) : source_(std::move(s)) {}
    void operator()() const {
      if (source_) const_cast<std::stop_source&>(*source_).request_stop();
    }

   private:
    std::optional<std::stop_source> source_;
  };

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return Context(std::make_shared<Node>(node_, &key, std::any(std::move(value))));
  }

  // The nearest value stored under `key`, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child with the values of this context but neither its deadline nor its
  // cancellation: for work that several requests share, which must not end
  // when the one that started it goes away.
  Context WithoutCancel() const;

  // The effective deadline (the earliest along the chain), if any.
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (negative when passed), or nullopt without one.
  std::optional<Clock::duration> Remaining() const;
  // Fires when the context (or an ancestor) is cancelled; deadlines are not
  // signalled here, callers also check Deadline().
  std::stop_token StopToken() const { return node_->token; }
  bool Cancelled() const { return node_->token.stop_requested(); }
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; only meaningful when Done().
  Error Err() const;

 private:
  struct Forward {
    std::stop_source target;
    void operator()() { target.request_stop(); }
  };
  struct Node {
    Node() = default;
    Node(std::shared_ptr<const Node> p, const void* k, std::any v);
    std::shared_ptr<const Node> parent;
    const void* key = nullptr;
    std::any value;
    TimePoint deadline = TimePoint::max();
    std::stop_token token;
    std::optional<std::stop_source> source;
    std::optional<std::stop_callback<Forward>> link;
  };
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The two texts every cancelled or expired operation reports.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace pkg
