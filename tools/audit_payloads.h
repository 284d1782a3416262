// Audit payloads and headers sent with every reported change.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tools {

// An audit body: member name -> the member's value as encoded JSON. Members
// are written in byte order of their names.
using AuditBody = std::map<std::string, std::string>;

// {"user-agent": <the request's User-Agent, empty when absent>}.
std::map<std::string, std::string> AuditHeader(std::string_view user_agent);

// Payload texts: compact JSON objects with members in name order ("body",
// "channel_id", "playlist_id", "record_id", "url"); "body" only when given;
// "url" the relative link of the changed object (channel/C, channel/C/playlist/P, R).
std::string ChannelPayload(const AuditBody* body, std::string_view channel_id);
std::string PlaylistPayload(const AuditBody* body, std::string_view channel_id,
                            std::string_view playlist_id);
std::string RecordPayload(const AuditBody* body, std::string_view record_id);

}  // namespace tools
