/*
 * Writes the audit payloads as JSON text, member by member. The order of the calls is the order in
 * the output, so a new member has to be placed by its name; WriteBody runs first because "body"
 * sorts before the others.
 */
#include "tools/audit_payloads.h"

#include "pkg/core/json_writer.h"

namespace tools {

namespace {

// A null body leaves the member out, while an empty map still writes an empty object.
void WriteBody(pkg::JsonWriter& w, const AuditBody* body) {
  if (body == nullptr) return;
  w.Key("body").BeginObject();
  // The values are already encoded JSON; String would quote them a second time.
  for (const auto& [name, json] : *body) w.Key(name).Raw(json);
  w.EndObject();
}

}  // namespace

std::map<std::string, std::string> AuditHeader(std::string_view user_agent) {
  return {{"user-agent", std::string(user_agent)}};
}

std::string ChannelPayload(const AuditBody* body, std::string_view channel_id) {
  pkg::JsonWriter w;
  w.BeginObject();
  WriteBody(w, body);
  w.Key("channel_id").String(channel_id);
  w.Key("url").String("channel/" + std::string(channel_id));
  w.EndObject();
  return w.Take();
}

std::string PlaylistPayload(const AuditBody* body, std::string_view channel_id,
                            std::string_view playlist_id) {
  pkg::JsonWriter w;
  w.BeginObject();
  WriteBody(w, body);
  w.Key("channel_id").String(channel_id);
  w.Key("playlist_id").String(playlist_id);
  w.Key("url").String("channel/" + std::string(channel_id) + "/playlist/" +
                      std::string(playlist_id));
  w.EndObject();
  return w.Take();
}

std::string RecordPayload(const AuditBody* body, std::string_view record_id) {
  pkg::JsonWriter w;
  w.BeginObject();
  WriteBody(w, body);
  w.Key("record_id").String(record_id);
  w.Key("url").String(record_id);
  w.EndObject();
  return w.Take();
}

}  // namespace tools
