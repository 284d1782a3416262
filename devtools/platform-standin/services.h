// What the stand-in's played services share (catalogue.cc, directory.cc,
// audit.cc; control.cc answers on its own): the handling of one call (log,
// injected rule, answer under the state lock) and the answers to malformed or
// unknown IDs. Included by the stand-in's own sources only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <google/protobuf/empty.pb.h>

#include "devtools/platform-standin/standin.h"
#include "pkg/core/format.h"
#include "pkg/core/uuid.h"

namespace standin {

using google::protobuf::Empty;
using ::grpc::CallbackServerContext;
using Reactor = ::grpc::ServerUnaryReactor;
using ::grpc::Status;
using ::grpc::StatusCode;

// The canonical text of a UUID field of a request, or nullopt.
inline std::optional<std::string> CanonicalID(const std::string& text) {
  auto id = pkg::Uuid::Parse(text);
  if (!id) return std::nullopt;
  return id->String();
}

inline Status InvalidID(const char* field) {
  return Status(StatusCode::INVALID_ARGUMENT, pkg::Sprintf("invalid %s: not a UUID", field));
}

inline const Status kRecordNotFound(StatusCode::NOT_FOUND, "record not found");
inline const Status kChannelNotFound(StatusCode::NOT_FOUND, "channel not found");
inline const Status kPlaylistNotFound(StatusCode::NOT_FOUND, "playlist not found");
inline const Status kUserNotFound(StatusCode::NOT_FOUND, "user not found");
inline const Status kPermissionDenied(StatusCode::PERMISSION_DENIED, "permission denied");

template <class Request, class Answer>
Reactor* StandIn::Handle(CallbackServerContext* ctx, const char* method, const Request& request,
                         Answer&& answer) {
  const uint64_t seq = LogCall(ctx, method, request);
  Reactor* reactor = ctx->DefaultReactor();
  // Answers, with the injected status when there is one, else the seed's.
  auto finish = [this, ctx, reactor, seq](std::optional<Status> injected, Answer& answer) {
    Status status;
    if (injected) {
      status = *injected;
    } else {
      std::lock_guard lock(state_mu_);
      status = answer();
    }
    FinishCall(seq, status, ctx->IsCancelled());
    reactor->Finish(status);
  };
  std::optional<platform_standin::Injection> rule = TakeRule(method);
  if (!rule || rule->delay_ms() == 0) {
    finish(rule ? InjectedStatus(*rule) : std::nullopt, answer);
    return reactor;
  }
  // A late answer waits on a thread of its own, so that gRPC's threads keep
  // serving other calls meanwhile; the client's cancellation ends the wait.
  // The stand-in joins these threads when it ends.
  std::lock_guard late_lock(late_mu_);
  late_answers_.emplace_back(
      [ctx, rule = std::move(*rule), finish, answer = std::forward<Answer>(answer)]() mutable {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(rule.delay_ms());
        while (std::chrono::steady_clock::now() < until) {
          if (ctx->IsCancelled()) {
            finish(Status(StatusCode::CANCELLED, "cancelled by the client"), answer);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        finish(InjectedStatus(rule), answer);
      });
  return reactor;
}

}  // namespace standin
