// Binding of JSON request bodies into request records.
//
// The rules: member names match the record's keys without regard to ASCII
// letter case (of several matching members the last wins); unknown members are
// ignored; a JSON null leaves the field as it is; an empty body leaves every
// field empty; malformed JSON, a top-level value that is not an object and a
// member of the wrong JSON type fail. Bodies are read up to a cap and refused
// past it without being held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pkg/api/http/request.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

// The cap for JSON request bodies: room for a completion listing 10,000
// parts with every checksum member, and then some.
inline constexpr size_t kMaxJSONBodyBytes = 8 << 20;

// "Unsupported Media Type" (415): a non-empty body that is not JSON by its
// Content-Type.
const Error& ErrUnsupportedMediaType();

// Reads the body for binding: an empty body gives an empty object; a body
// with a Content-Type other than application/json fails; a body larger than
// `limit` fails with ErrBodyTooLarge(); malformed JSON fails with the
// parser's message; a top-level value other than an object or null fails.
Result<boost::json::object> ReadJSONObject(Request& r, size_t limit = kMaxJSONBodyBytes);

// Parses `text` (empty text: an empty object) with the same rules.
Result<boost::json::object> ParseJSONObject(std::string_view text);

// Typed members. Each looks up `name` in `obj` as described above and
// leaves `out` unchanged when no member matches or the member is null.
Status BindMember(const boost::json::object& obj, std::string_view name, std::string& out);
Status BindMember(const boost::json::object& obj, std::string_view name,
                  std::optional<std::string>& out);
Status BindMember(const boost::json::object& obj, std::string_view name,
                  std::optional<int64_t>& out);
Status BindMember(const boost::json::object& obj, std::string_view name,
                  std::map<std::string, std::string>& out);
// An array member: `element` is called for every element, in order.
Status BindArray(const boost::json::object& obj, std::string_view name,
                 const std::function<Status(const boost::json::value&)>& element);
// An element that must be an object (null: an empty object).
Result<boost::json::object> AsObject(const boost::json::value& v, std::string_view what);

}  // namespace pkg::api::httpserver
