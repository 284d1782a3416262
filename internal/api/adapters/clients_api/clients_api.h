// The clients directory client: User over gRPC (proto.ApiClients).
#pragma once

#include <memory>

#include "internal/api/adapters/user.h"
#include "pkg/config/common.h"
#include "pkg/logger/logger.h"

namespace adapters::clients_api {

// Builds the directory client from its client entry ("client_api"). The
// entry's requestTimeOut bounds every GetUserByID call (zero: each fails at
// once with DeadlineExceeded); the organisation lookup is bounded by its
// context and by the connection's call timeout (callTimeOut, or 30 s when it
// is zero). Failed calls are logged at error level on `logger` and returned
// unchanged. Errors: those of the connection factory.
pkg::Result<std::shared_ptr<User>> NewClient(const pkg::config::GRPCClient& entry,
                                             pkg::logger::Logger logger);

}  // namespace adapters::clients_api
