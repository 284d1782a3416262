#include "pkg/api/grpc/client/call.h"

#include <algorithm>
#include <chrono>

#include "pkg/core/format.h"
#include "pkg/core/request_values.h"

namespace pkg::grpc_client {
namespace {

// Longer limits are cut to this, so that adding one to the clock cannot
// overflow; a century is "no limit" for any call.
constexpr std::chrono::nanoseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

}  // namespace

std::string CodeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "Canceled";
    case ::grpc::StatusCode::UNKNOWN: return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND: return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED: return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL: return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return Sprintf("Code(%d)", static_cast<int>(code));
  }
}

Error StatusError(const ::grpc::Status& status, const Context& ctx) {
  std::string desc = status.error_message();
  if (status.error_code() == ::grpc::StatusCode::CANCELLED && ctx.Cancelled()) {
    desc = kContextCanceled;
  } else if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Done()) {
    desc = kDeadlineExceeded;
  }
  return Error(Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()), desc));
}

CallScope::CallScope(const Context& ctx, std::chrono::nanoseconds timeout) {
  if (ctx.Cancelled()) {
    early_ = ::grpc::Status(::grpc::StatusCode::CANCELLED, kContextCanceled);
    return;
  }
  std::chrono::nanoseconds limit = std::min(timeout, kLongestTimeout);
  if (auto remaining = ctx.Remaining()) {
    if (*remaining <= Context::Clock::duration::zero()) {
      early_ = ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, kDeadlineExceeded);
      return;
    }
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(*remaining));
  }
  client_.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
  for (const auto& [key, value] : OutgoingMetadata(ctx)) {
    // gRPC asserts on metadata it cannot send; refuse the call instead.
    if (!pkg::IsMetadataKey(key)) {
      early_ = ::grpc::Status(::grpc::StatusCode::INTERNAL,
                              Sprintf("header key %q contains illegal characters", key));
      return;
    }
    const bool binary = key.size() > 4 && key.ends_with("-bin");
    if (!binary && !pkg::IsMetadataText(value)) {
      early_ = ::grpc::Status(
          ::grpc::StatusCode::INTERNAL,
          Sprintf("header key %q contains value with non-printable ASCII characters", key));
      return;
    }
    client_.AddMetadata(key, value);
  }
  // Runs at once when the context is cancelled meanwhile; a call cancelled
  // before it starts ends with CANCELLED as soon as it is made.
  on_stop_.emplace(ctx.StopToken(), Canceller{&client_});
}

}  // namespace pkg::grpc_client
