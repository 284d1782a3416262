#include "pkg/api/http/chain/request_logger.h"

#include <chrono>
#include <span>

#include "pkg/core/request_values.h"
#include "pkg/core/strings.h"
#include "pkg/core/uuid.h"

namespace pkg::api::httpserver {

namespace {

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// Longest request ID handed on to gRPC peers as it is; gRPC peers refuse
// call headers beyond a few kilobytes in all.
constexpr size_t kMaxCarriedRequestID = 256;

// Whether gRPC metadata can carry `id` as a text value: printable ASCII only
// (a tab, a control byte or a non-ASCII byte fails the call), and short.
bool Carriable(std::string_view id) {
  return id.size() <= kMaxCarriedRequestID && pkg::IsMetadataText(id);
}

// Text of the formatter for an empty collection of headers or form values.
constexpr std::string_view kEmptyCollection = "map[]";
constexpr std::string_view kRedacted = "REDACTED";

}  // namespace

std::string ClientIP(const Request& r) {
  std::string_view xff = r.header().Get("X-Forwarded-For");
  if (!xff.empty()) {
    size_t comma = xff.find(',');
    if (comma == std::string_view::npos || comma == 0) return std::string(xff);
    return std::string(StripBrackets(pkg::TrimBlanks(xff.substr(0, comma))));
  }
  std::string_view real = r.header().Get("X-Real-Ip");
  if (!real.empty()) return std::string(StripBrackets(real));
  return r.remote_addr();
}

std::string RedactTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    const bool encoded = name.find_first_of("%+") != std::string_view::npos;
    if (eq != std::string_view::npos &&
        pkg::ToLower(encoded ? PercentDecode(name, true) : name).find("token") !=
            std::string::npos) {
      out.append(name).push_back('=');
      out.append(kRedacted);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

Middleware RequestLogger(logger::Logger service) {
  return [service](Handler next) -> Handler {
    return [service, next = std::move(next)](Request& r) -> Status {
      const auto start = std::chrono::steady_clock::now();
      const logger::Config& cfg = service.config();
      const std::string& id_name = cfg.RequestIDFieldName;

      std::string id(r.header().Get(id_name));
      if (id.empty()) {
        id = NewUuidString();
        if (!id_name.empty()) {
          r.header().Set(id_name, id);
          r.response().header().Set(id_name, id);
        }
      }

      // The ID goes to gRPC peers under the field name. One that metadata
      // cannot carry is replaced there by a new one, logged beside it, so
      // that such an ID never fails a call; without a usable field name the
      // calls carry no ID.
      std::string carried;
      if (!Carriable(id)) carried = NewUuidString();
      Metadata md;
      if (std::string key = pkg::ToLower(id_name); pkg::IsMetadataKey(key)) {
        md.emplace_back(std::move(key), carried.empty() ? id : carried);
      }
      Context ctx =
          r.context().WithValue(kRequestID, id).WithValue(kOutgoingMetadata, std::move(md));

      const logger::Field request_fields[] = {
          logger::Field(id_name, id), logger::Field("method", r.method()),
          logger::Field("protocol", "http"), logger::Field("http.service", cfg.ServiceName),
          logger::Field("grpc_request_id", carried)};
      logger::Logger log = service.Named(r.path()).With(
          std::span<const logger::Field>(request_fields, carried.empty() ? 4 : 5));

      const bool info = log.Enabled(logger::Level::kInfo);
      std::string remote_ip;
      std::string_view user_agent = r.header().Get("User-Agent");
      if (info) {
        remote_ip = ClientIP(r);
        log.Infow(
            "started call",
            {logger::Field("remote_ip", remote_ip), logger::Field("user_agent", user_agent),
             logger::Field("request_len", r.content_length()),
             logger::Field("latency_ms", int64_t{0}), logger::Field("service", cfg.ServiceName),
             logger::Field("version", cfg.ServiceVersion)});
      }
      r.SetContext(logger::ContextWithLogger(ctx, log));

      Status st = next(r);

      logger::Logger done = logger::LoggerFromContext(r.context());
      if (done.Enabled(logger::Level::kInfo)) {
        const Response& res = r.response();
        int status = res.status();
        if (!res.committed()) {
          // What the server will answer: the error's status, 500 for an
          // error without one, 200 when nothing was written.
          status = st ? 200 : (st.error().Status() != 0 ? st.error().Status() : 500);
        }
        if (!info) remote_ip = ClientIP(r);
        const int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
        const std::string uri = RedactTarget(r.target());
        done.Infow("finished call",
                   {logger::Field("request_headers", kEmptyCollection),
                    logger::Field("request_form_values", kEmptyCollection),
                    logger::Field("remote_ip", remote_ip),
                    logger::Field("user_agent", r.header().Get("User-Agent")),
                    logger::Field("content_len", r.header().Get("Content-Length")),
                    logger::Field("response_size", static_cast<int64_t>(res.size())),
                    logger::Field("uri", uri), logger::Field("status", status),
                    logger::Field("latency_ms", latency), logger::Field("service", cfg.ServiceName),
                    logger::Field("version", cfg.ServiceVersion)});
      }
      return st;
    };
  };
}

}  // namespace pkg::api::httpserver
