/*
 * Turns a request body into a JSON object and copies its members into typed fields. ReadJSONObject
 * checks the length and media type and hands the text to ParseJSONObject; a caller then passes the
 * object to the BindMember overloads and BindArray, which look names up through Find, and uses
 * AsObject for elements that are objects themselves. Failures come back as returned values that
 * carry an HTTP status such as 400 or 415.
 */
#include "pkg/api/http/bind.h"

#include <boost/json/parse.hpp>

#include "pkg/api/http/multipart.h"

namespace pkg::api::httpserver {

namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error TypeError(const boost::json::value& v, std::string_view name, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(KindName(v)) + " into field \"" +
                   std::string(name) + "\" of type " + std::string(type),
               400);
}

// The last member whose key equals `name` without regard to ASCII case.
const boost::json::value* Find(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* found = nullptr;
  // There is no early exit, so the last match wins: {"Name":"a","name":"b"} gives "b" for name.
  // The pointer refers into obj.
  for (const auto& kv : obj) {
    if (EqualsIgnoreCase(kv.key(), name)) found = &kv.value();
  }
  return found;
}

}  // namespace

const Error& ErrUnsupportedMediaType() {
  static const Error e("Unsupported Media Type", 415);
  return e;
}

Result<boost::json::object> ParseJSONObject(std::string_view text) {
  if (text.empty()) return boost::json::object();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail(Error("json: " + ec.message(), 400));
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) {
    return Fail(
        Error("json: cannot unmarshal " + std::string(KindName(v)) + " into an object", 400));
  }
  return std::move(v.as_object());
}

Result<boost::json::object> ReadJSONObject(Request& r, size_t limit) {
  // A declared length of zero skips the media type check; an unknown length goes on to the read.
  if (r.content_length() == 0) return boost::json::object();
  const bool json = MediaType(r.header().Get("Content-Type")) == "application/json";
  auto body = r.ReadAll(limit);
  if (!body) return Fail(body.error());
  if (body->empty()) return boost::json::object();
  // Judged only after the read, so an empty body of undeclared length passes whatever its
  // Content-Type.
  if (!json) return Fail(ErrUnsupportedMediaType());
  return ParseJSONObject(*body);
}

Status BindMember(const boost::json::object& obj, std::string_view name, std::string& out) {
  const boost::json::value* v = Find(obj, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, name, "string"));
  out.assign(v->as_string().data(), v->as_string().size());
  return Ok();
}

Status BindMember(const boost::json::object& obj, std::string_view name,
                  std::optional<std::string>& out) {
  const boost::json::value* v = Find(obj, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, name, "string"));
  // An empty JSON string gives an engaged optional holding "", distinct from a missing member,
  // which leaves out as it was.
  out.emplace(v->as_string().data(), v->as_string().size());
  return Ok();
}

Status BindMember(const boost::json::object& obj, std::string_view name,
                  std::optional<int64_t>& out) {
  const boost::json::value* v = Find(obj, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->as_int64();
    return Ok();
  }
  // Covers unsigned values that still fit: 9223372036854775807 is the largest accepted.
  // 9223372036854775808 and numbers held as doubles, such as 1.0, fall through to the error.
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->as_uint64());
    return Ok();
  }
  return Fail(TypeError(*v, name, "int64"));
}

Status BindMember(const boost::json::object& obj, std::string_view name,
                  std::map<std::string, std::string>& out) {
  const boost::json::value* v = Find(obj, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(TypeError(*v, name, "map[string]string"));
  // Entries are merged into what out already holds, and those stored before a failing one stay.
  for (const auto& kv : v->as_object()) {
    if (kv.value().is_null()) {
      // Indexing alone creates the key with an empty string; a key already in out keeps its value.
      out[std::string(kv.key())];
      continue;
    }
    if (!kv.value().is_string()) return Fail(TypeError(kv.value(), name, "string"));
    out[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return Ok();
}

Status BindArray(const boost::json::object& obj, std::string_view name,
                 const std::function<Status(const boost::json::value&)>& element) {
  const boost::json::value* v = Find(obj, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, name, "array"));
  for (const auto& e : v->as_array()) {
    // The first failure ends the walk, so later elements are not visited.
    if (auto st = element(e); !st) return st;
  }
  return Ok();
}

Result<boost::json::object> AsObject(const boost::json::value& v, std::string_view what) {
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return Fail(TypeError(v, what, "object"));
  // Returns a copy, since v is const, so the result does not depend on the source's lifetime.
  return v.as_object();
}

}  // namespace pkg::api::httpserver
