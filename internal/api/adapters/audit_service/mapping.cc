/*
 * Fills one audit report from plain values. The instant is a parameter and no clock is read here,
 * so the same arguments give the same message.
 */
#include "internal/api/adapters/audit_service/mapping.h"

namespace adapters::audit_service {

st_audit_service::Message BuildMessage(std::string_view message_type, std::string_view payload,
                                       const std::map<std::string, std::string>& headers,
                                       std::string_view user_id, std::string_view user_ip,
                                       std::chrono::system_clock::time_point now) {
  st_audit_service::Message m;
  m.set_servicename(kServiceName);
  m.set_messagetype(std::string(message_type));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Floor rather than truncate, so that the nanos stay in [0, 1e9) before the epoch too: -0.5 s
  // becomes second -1 and 500,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ns);
  m.mutable_createdat()->set_seconds(seconds.count());
  m.mutable_createdat()->set_nanos(static_cast<int32_t>((ns - seconds).count()));
  m.set_payload(std::string(payload));
  m.mutable_headers()->insert(headers.begin(), headers.end());
  m.mutable_user()->set_userid(std::string(user_id));
  m.mutable_user()->set_userip(std::string(user_ip));
  return m;
}

}  // namespace adapters::audit_service
