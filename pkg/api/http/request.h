// The request/response abstraction every handler and middleware is written
// against. It does not depend on the transport: the HTTP/1.1 server fills it
// from Beast's parser, tests fill it by hand, and another transport (HTTP/2)
// can fill it the same way.
//
// A handler is a plain function of the request:
//
//   pkg::Status CreateThing(httpserver::Request& r) {
//     std::string_view id = r.Param("id");
//     auto body = r.ReadAll(1 << 20);
//     if (!body) return pkg::Fail(body.error());          // answered by the fallback
//     r.response().JSON(201, pkg::JsonWriter().BeginObject()...EndObject().Take());
//     return pkg::Ok();
//   }
//
// An error returned without an answer written is answered by the server's
// fallback: the status the error carries and {"message":<its text>}, or 500
// {"message":"Internal Server Error"} when it carries none (see server.h).
//
// A middleware wraps a handler and returns the wrapped one:
//
//   httpserver::Middleware Token(...) {
//     return [=](httpserver::Handler next) -> httpserver::Handler {
//       return [=](httpserver::Request& r) -> pkg::Status {
//         ...
//         r.SetContext(r.context().WithValue(pkg::kUserID, id));
//         return next(r);
//       };
//     };
//   }
//
// Thread safety: a Request is used by one thread at a time (the worker that
// runs its chain); do not hand it to other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

// ASCII case-insensitive comparison (header names, methods of CORS lists).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Header fields in arrival (or insertion) order; names compare without regard
// to ASCII letter case. A name may occur several times.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of `name`, or nullptr when absent (tells "" from absent).
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Appends a field (keeps fields of the same name).
  void Add(std::string name, std::string value);
  // Replaces every field of `name` by one field.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  void reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// Where a request body comes from. Each transport implements it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads at most dst.size() bytes (dst is not empty). Blocks the calling
  // worker until at least one byte has arrived (returns the count), the body
  // has ended (returns 0) or it cannot be read (returns the error: see the
  // sentinels below).
  virtual Result<size_t> Read(std::span<char> dst) = 0;
  // The whole body when the transport already holds all of it and nothing has
  // been read yet (moved out: later reads return 0); nullopt otherwise.
  virtual std::optional<std::string> TakeAll() { return std::nullopt; }
};

// Errors of body reading; compare with Error::Is().
// "unexpected EOF" (400): the client closed before the declared body ended.
const Error& ErrUnexpectedEOF();
// "http: request body too large" (413): ReadAll past its limit.
const Error& ErrBodyTooLarge();
// "http: malformed request body" (400): broken chunked encoding.
const Error& ErrMalformedBody();

// An error that answers with `status` and {"message": message} when it reaches
// the fallback (the standard reason phrase when `message` is empty).
Error NewHTTPError(int status, std::string_view message = {});

// The answer being built. Nothing is sent before the chain returns; the first
// write (JSON, Blob, NoContent, WriteHeader) commits the status and body and
// later writes are ignored. Header changes after the commit still apply.
class Response {
 public:
  Headers& header() { return header_; }
  const Headers& header() const { return header_; }
  // The committed status, 0 before anything was written.
  int status() const { return status_; }
  bool committed() const { return committed_; }
  // Body bytes of the answer (for HEAD: the bytes that would have been sent).
  const std::string& body() const { return body_; }
  size_t size() const { return body_.size(); }

  // `json` is compact JSON (e.g. from pkg::JsonWriter); a line break is
  // appended and Content-Type is "application/json".
  void JSON(int status, std::string_view json);
  // `body` as is with the given Content-Type (none when empty).
  void Blob(int status, std::string_view content_type, std::string body);
  // Status only, empty body.
  void NoContent(int status);
  void WriteHeader(int status) { NoContent(status); }

  // Drops the status and body written so far so that another answer can be
  // written (header fields stay).
  void Discard() {
    committed_ = false;
    status_ = 0;
    body_.clear();
  }

  // Moves the body out (for transports, once the answer is final).
  std::string TakeBody() { return std::move(body_); }

 private:
  Headers header_;
  std::string body_;
  int status_ = 0;
  bool committed_ = false;
};

// One path parameter of the matched route.
struct Param {
  std::string name;
  std::string value;  // percent-decoded
};

class Request {
 public:
  // What a transport knows about a request when its headers have arrived.
  struct Init {
    std::string method;
    std::string target;  // request target exactly as received
    std::string protocol = "HTTP/1.1";
    Headers header;
    std::string remote_addr;  // peer IP text without port or brackets
    uint16_t remote_port = 0;
    int64_t content_length = 0;  // 0 without body, -1 when not known in advance
    BodySource* body = nullptr;  // null: no body
    Context context = Context::Background();
  };

  explicit Request(Init init);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Request line.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& protocol() const { return protocol_; }
  // The target's path, still percent-encoded ("*" and absolute forms reduced
  // to their path).
  std::string_view raw_path() const { return raw_path_; }
  // The path, percent-decoded.
  const std::string& path() const;
  // The text after "?", "" when none.
  std::string_view raw_query() const { return raw_query_; }

  const Headers& header() const { return header_; }
  Headers& header() { return header_; }

  // Query parameters, names matched exactly, values percent-decoded with "+"
  // read as a blank. QueryParam: the first value or nullopt when absent.
  std::optional<std::string_view> QueryParam(std::string_view name) const;
  // The first value or "" when absent.
  std::string_view QueryValue(std::string_view name) const {
    return QueryParam(name).value_or(std::string_view());
  }
  std::vector<std::string_view> QueryValues(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const;

  // Path parameter of the matched route by name ("" when the route has none).
  std::string_view Param(std::string_view name) const;
  const std::vector<httpserver::Param>& params() const { return params_; }
  // Pattern of the matched route ("/v2/channels/:channelID/upload-logo",
  // "/v2/*" for a group catch-all), "" when nothing matched.
  const std::string& route() const { return route_; }
  // When the path is served for other methods only: those methods as an
  // Allow header value ("OPTIONS, GET"); "" otherwise.
  const std::string& allowed_methods() const { return allowed_; }

  const std::string& remote_addr() const { return remote_addr_; }
  uint16_t remote_port() const { return remote_port_; }

  // The request's context: cancelled when the client goes away or the chain
  // has returned. Middleware replace it to add values for later layers.
  const Context& context() const { return context_; }
  void SetContext(Context ctx) { context_ = std::move(ctx); }

  // The declared body length: 0 without body, -1 when not known in advance
  // (chunked).
  int64_t content_length() const { return content_length_; }
  // Reads the next piece of the body (see BodySource::Read); 0 at its end.
  Result<size_t> ReadBody(std::span<char> dst);
  // The whole body, failing with ErrBodyTooLarge() once it exceeds `limit`
  // bytes (at once when the declared length already does).
  Result<std::string> ReadAll(size_t limit);
  // True once ReadBody has returned 0 (or there is no body).
  bool body_consumed() const { return body_done_; }

  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Set by the server's route matching.
  void SetRoute(std::string route, std::vector<httpserver::Param> params, std::string allowed);

 private:
  void ParseQuery() const;

  std::string method_;
  std::string target_;
  std::string protocol_;
  std::string_view raw_path_;
  std::string_view raw_query_;
  mutable std::optional<std::string> path_;
  Headers header_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::vector<httpserver::Param> params_;
  std::string route_;
  std::string allowed_;
  std::string remote_addr_;
  uint16_t remote_port_ = 0;
  Context context_;
  int64_t content_length_ = 0;
  BodySource* body_ = nullptr;
  bool body_done_ = false;
  Response response_;
};

using Handler = std::function<Status(Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// Percent-decodes `s`; with `plus_as_blank` a "+" becomes a blank. Malformed
// escapes are kept as they are.
std::string PercentDecode(std::string_view s, bool plus_as_blank);

}  // namespace pkg::api::httpserver
