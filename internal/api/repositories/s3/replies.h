// Reading the store's replies: XML documents, the fields in them, and the
// mapping of error answers to S3Error values (code, status, text), including
// which of them are worth a retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "internal/api/repositories/s3/client.h"

namespace repositories::s3 {

S3Error MakeError(std::string code, int status, std::string text);

// "<op>: malformed reply of the store: <why>", no code.
S3Error Malformed(std::string_view op, int status, std::string_view why);

// Parses `body` into `doc` and returns its <root> element; fails with a
// Malformed error when the document does not parse or has another root.
S3Result<pugi::xml_node> ParseRoot(pugi::xml_document& doc, const std::string& body,
                                   std::string_view op, int status, const char* root);

// The text of child `name`, or nothing when the child is absent.
std::optional<std::string> OptText(pugi::xml_node parent, const char* name);

// A whole decimal integer (a leading "-" allowed, nothing else), as an
// optional for the reply fields that are optional.
std::optional<int64_t> ParseInt(std::string_view s);

// "2009-10-12T17:50:30.000Z" (fraction optional).
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view s);

// "Wed, 21 Oct 2015 07:28:00 GMT"
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);

// An ETag without its surrounding quotes.
std::string TrimQuotes(std::string_view etag);

std::string XmlEscape(std::string_view s);

// Code and text of an error answer. Bodiless answers (HEAD) get
// `not_found_code` for 404 and a code derived from the status otherwise.
S3Error ApiError(long status, const std::string& body, std::string_view not_found_code);

// Whether an error answer with this code and status is worth another attempt.
bool RetryableCode(std::string_view code, int status);

}  // namespace repositories::s3
