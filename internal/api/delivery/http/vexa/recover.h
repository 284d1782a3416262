// Panic recovery: the first middleware after route matching.
#pragma once

#include <exception>
#include <string>

#include "pkg/api/http/request.h"
#include "pkg/core/error.h"

namespace vexa {

// Runs the rest of the chain; when it throws, writes
// "[PANIC RECOVER] <error> <stack>\n" to standard output (the stack of the
// recovering thread, cut at 4096 bytes), replaces any answer written so far
// by 500 {"code":500,"message":"Internal Server Error"} and returns no error.
// The process goes on.
pkg::api::httpserver::Middleware Recover();

// The error text of a thrown value: what() of an exception, the text of a
// thrown string, else "panic: value of type <type>".
pkg::Error PanicValue(std::exception_ptr p);

}  // namespace vexa
