// Sharing one call between concurrent askers of the same key.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/core/blocking_wait.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace pkg {

// Concurrent Join calls with one key share one call: the first starts it, the
// others wait for its answer, and every one gets that answer, success or
// failure alike. Nothing is kept once the answer is in: the next Join of the
// key starts a new call. This is not a cache.
//
// The call runs on its own (started with a callback that gives its answer,
// for example an asynchronous RPC) under a context of its own: the first
// asker's values, without its deadline or cancellation. An asker whose
// context is cancelled or past its deadline stops waiting and gets nullopt,
// while the others go on waiting for the call. When the last asker leaves,
// the call's context is cancelled and the call forgotten, so that a later
// asker starts a new one rather than waiting for the rest of an abandoned
// one. The call must bound itself otherwise; it must answer exactly once,
// from any thread (also from within `start`).
//
// Thread safety: safe for concurrent use. The pending calls' state is shared
// with the calls, so a call may answer after the InFlight is gone.
template <class T>
class InFlight {
 public:
  using Answer = std::function<void(Result<T>)>;
  using Start = std::function<void(const Context& call_ctx, Answer answer)>;

  InFlight() : state_(std::make_shared<State>()) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // The answer of the call of `key`, started with `start` when none is
  // pending; nullopt when `ctx` ended first (ctx.Err() says how). The wait is
  // a declared one (BlockingWait).
  std::optional<Result<T>> Join(const Context& ctx, std::string_view key,
                                const Start& start) const {
    if (ctx.Done()) return std::nullopt;
    std::shared_ptr<Call> call;
    std::optional<Context> call_ctx;
    {
      std::lock_guard lock(state_->mu);
      if (auto it = state_->calls.find(key); it == state_->calls.end()) {
        call = std::make_shared<Call>();
        call->key = std::string(key);
        auto [c, cancel] = ctx.WithoutCancel().WithCancel();
        call_ctx.emplace(std::move(c));
        call->cancel = std::move(cancel);
        state_->calls.emplace(call->key, call);
      } else {
        call = it->second;
      }
      ++call->askers;
    }
    Leave leave{*state_, call};
    if (call_ctx) {
      Answer answer([state = state_, call](Result<T> result) {
        {
          // Forgotten before the answer is told, so that an asker who comes
          // after it starts a call of its own.
          std::lock_guard lock(state->mu);
          call->answered = true;
          state->Forget(*call);
        }
        std::lock_guard lock(call->mu);
        call->answer.emplace(std::move(result));
        call->cv.notify_all();
      });
      start(*call_ctx, std::move(answer));
    }
    BlockingWait blocking;
    std::unique_lock lock(call->mu);
    auto answered = [&] { return call->answer.has_value(); };
    bool ok;
    if (auto deadline = ctx.Deadline()) {
      ok = call->cv.wait_until(lock, ctx.StopToken(), *deadline, answered);
    } else {
      ok = call->cv.wait(lock, ctx.StopToken(), answered);
    }
    if (!ok) return std::nullopt;
    return *call->answer;
  }

  // How many askers wait for the pending call of `key` (0 when none is).
  size_t askers(std::string_view key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->calls.find(key);
    return it == state_->calls.end() ? 0 : it->second->askers;
  }

 private:
  struct Call {
    std::string key;
    Context::CancelFunc cancel;  // cancels the call's context
    // Under State::mu.
    size_t askers = 0;
    bool answered = false;
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> answer;  // under mu
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct State {
    // Drops `call`'s entry unless a newer call has taken its key; with mu.
    void Forget(const Call& call) {
      auto it = calls.find(call.key);
      if (it != calls.end() && it->second.get() == &call) calls.erase(it);
    }
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Call>, Hash, std::equal_to<>> calls;
  };
  // An asker's leaving: the last one to leave before the answer ends the call.
  struct Leave {
    State& state;
    const std::shared_ptr<Call>& call;
    ~Leave() {
      bool abandon;
      {
        std::lock_guard lock(state.mu);
        abandon = --call->askers == 0 && !call->answered;
        if (abandon) state.Forget(*call);
      }
      // Outside the lock: a cancellation may answer the call at once.
      if (abandon) call->cancel();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace pkg
