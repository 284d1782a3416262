// Wire helpers of the HTTP/1.1 transport: the Date value, status and header
// lines, and the plain answers the transport gives by itself.
#pragma once

#include <string>
#include <string_view>

namespace pkg::api::httpserver::wire {

// "Date" value of the current second, cached per thread.
std::string_view HTTPDate();

// Appends a header line; CR and LF inside a name or value become blanks so
// that no value can start a header or a message of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Appends "HTTP/1.1 <status> <reason>" and its line end.
void AppendStatusLine(std::string& out, int status);

// True when an answer with `status` may carry a body.
bool BodyAllowed(int status);

// The text body of a plain answer: "<status> <reason>".
std::string SimpleText(int status);

// A plain answer of the transport itself (malformed requests), with
// "Connection: close".
std::string SimpleAnswer(int status);

}  // namespace pkg::api::httpserver::wire
