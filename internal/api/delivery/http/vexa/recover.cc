/*
 * Turns whatever a later handler throws into one logged line and a fixed 500 answer. Recover wraps
 * the next handler; on a throw it gets the error text from PanicValue, appends StackText, writes
 * the line and only then replaces the response.
 */
#include "internal/api/delivery/http/vexa/recover.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "pkg/api/middlewares/not_found.h"
#include "pkg/core/format.h"

namespace vexa {

namespace httpserver = pkg::api::httpserver;

namespace {

constexpr size_t kStackLimit = 4096;

std::string CurrentTypeName() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails. The demangled buffer comes from malloc,
  // hence the free below, which accepts null.
  std::string out = status == 0 && name ? name : t->name();
  std::free(name);
  return out;
}

std::string StackText() {
  std::ostringstream s;
  // Skips the two innermost frames and records at most 64.
  s << boost::stacktrace::stacktrace(2, 64);
  std::string text = s.str();
  if (text.size() > kStackLimit) text.resize(kStackLimit);
  return text;
}

}  // namespace

pkg::Error PanicValue(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return pkg::Error(e.what());
  } catch (const std::string& s) {
    return pkg::Error(s);
  } catch (const char* s) {
    return pkg::Error(s ? s : "");
  } catch (...) {
    // CurrentTypeName needs an exception being handled; the rethrow above makes p that exception
    // here.
    return pkg::Error("panic: value of type " + CurrentTypeName());
  }
}

httpserver::Middleware Recover() {
  return [](httpserver::Handler next) -> httpserver::Handler {
    return [next = std::move(next)](httpserver::Request& r) -> pkg::Status {
      try {
        return next(r);
      } catch (...) {
        pkg::Error err = PanicValue(std::current_exception());
        const std::string line = pkg::Sprintf("[PANIC RECOVER] %v %s\n", err, StackText());
        {
          // One lock for the whole process, so lines of concurrent requests do not interleave.
          static std::mutex mu;
          std::lock_guard lock(mu);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        }
        r.response().Discard();
        r.response().JSON(
            500, pkg::api::middlewares::ErrorMessage{500, "Internal Server Error"}.ToJSON());
        return pkg::Ok();
      }
    };
  };
}

}  // namespace vexa
