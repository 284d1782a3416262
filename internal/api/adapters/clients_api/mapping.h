// Mapping between the clients directory's wire messages and the user records.
#pragma once

#include "api_clients/api_clients.pb.h"

#include "internal/api/models/user.h"

namespace adapters::clients_api {

// The account of a GetUserByID reply: the reply's top-level roles; the user
// and organisation fields, empty when the reply has none.
models::UserAccount AccountFromReply(const proto::UserResponse& reply);

}  // namespace adapters::clients_api
