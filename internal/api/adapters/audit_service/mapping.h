// The audit service's wire message of one report.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "st_audit_service/audit_service.pb.h"

namespace adapters::audit_service {

// The name of this service's platform area in every report.
inline constexpr const char* kServiceName = "vexa-video";

// A report made at `now`: service name, type, time, payload, the headers
// entry for entry and the acting user; Event and AffectedOrgIDs stay unset.
st_audit_service::Message BuildMessage(std::string_view message_type, std::string_view payload,
                                       const std::map<std::string, std::string>& headers,
                                       std::string_view user_id, std::string_view user_ip,
                                       std::chrono::system_clock::time_point now);

}  // namespace adapters::audit_service
