#include "internal/api/repositories/s3/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>
#include <random>
#include <stop_token>

#include "pkg/core/format.h"

namespace repositories::s3 {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Client::Request {
  std::string_view op;  // operation name, for messages
  std::string_view method;
  std::string_view bucket;
  std::string_view key;
  Headers query;    // raw names and values
  Headers headers;  // signed, names in lower case
  std::string_view body;
  bool has_body = false;
  std::istream* stream = nullptr;
  int64_t stream_size = 0;
  // Code of a bodiless 404 answer (HEAD requests carry no error document).
  std::string_view not_found_code = "NotFound";
};

struct Client::Response {
  long status = 0;
  Headers headers;  // names in lower case
  std::string body;

  std::string_view Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

namespace {

struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

S3Error MakeError(std::string code, int status, std::string text) {
  return S3Error{std::move(code), status, pkg::Error(std::move(text))};
}

// ---- endpoint and addressing ----

bool IsIPv4(std::string_view h) {
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

// Validates "host[:port]" and returns it without the scheme's default port.
pkg::Result<std::string> NormalizeEndpoint(std::string_view ep, bool ssl) {
  auto bad = [&](std::string_view why) {
    return pkg::Fail(pkg::Sprintf("invalid endpoint %q: %s", ep, why));
  };
  if (ep.empty()) return bad("empty");
  if (ep.find("://") != std::string_view::npos) return bad("must not have a scheme");
  for (unsigned char c : ep) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' ||
        c == '%') {
      return bad("must be a host name or address with an optional port, without a path");
    }
  }
  std::string_view host = ep, port;
  if (ep.front() == '[') {
    size_t close = ep.find(']');
    if (close == std::string_view::npos || close == 1) return bad("malformed IPv6 address");
    host = ep.substr(0, close + 1);
    std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("malformed port");
      port = rest.substr(1);
      if (port.empty()) return bad("malformed port");
    }
  } else {
    size_t colon = ep.find(':');
    if (colon != std::string_view::npos) {
      if (ep.find(':', colon + 1) != std::string_view::npos) {
        return bad("IPv6 addresses must be written in brackets");
      }
      host = ep.substr(0, colon);
      port = ep.substr(colon + 1);
      if (port.empty()) return bad("malformed port");
    }
    if (host.empty()) return bad("empty host");
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("port must be a number from 1 to 65535");
    }
    if ((ssl && value == 443) || (!ssl && value == 80)) return std::string(host);
  }
  return std::string(ep);
}

std::string_view HostOnly(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    return hostport.substr(0, hostport.find(']') + 1);
  }
  return hostport.substr(0, hostport.find(':'));
}

bool IsAwsS3Host(std::string_view host) {
  auto ends = [&](std::string_view s) { return host.size() > s.size() && host.ends_with(s); };
  if (!ends(".amazonaws.com") && !ends(".amazonaws.com.cn")) return false;
  return host.starts_with("s3.") || host.starts_with("s3-") || host.starts_with("s3-fips.") ||
         host.starts_with("s3.dualstack.");
}

bool DnsCompatibleBucket(std::string_view b, bool ssl) {
  if (b.size() < 3 || b.size() > 63 || IsIPv4(b)) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.') return false;
    if ((i == 0 || i + 1 == b.size()) && !alnum) return false;
    if (c == '.' && (ssl || b[i - 1] == '.' || b[i - 1] == '-' || b[i + 1] == '-')) return false;
  }
  return true;
}

// ---- header checks ----

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- XML ----

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

S3Error Malformed(std::string_view op, int status, std::string_view why) {
  return MakeError("", status, pkg::Sprintf("%s: malformed reply of the store: %s", op, why));
}

S3Result<pugi::xml_node> ParseRoot(pugi::xml_document& doc, const std::string& body,
                                   std::string_view op, int status, const char* root) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (!r) return std::unexpected(Malformed(op, status, r.description()));
  pugi::xml_node n = doc.child(root);
  if (!n) return std::unexpected(Malformed(op, status, pkg::Sprintf("no <%s> element", root)));
  return n;
}

std::optional<std::string> OptText(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "2009-10-12T17:50:30.000Z" (fraction optional).
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view s) {
  int y, mo, d, h, mi, sec, consumed = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                  &consumed) != 6) {
    return std::nullopt;
  }
  std::chrono::nanoseconds frac{0};
  size_t i = static_cast<size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    int64_t scale = 100000000;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      frac += std::chrono::nanoseconds((text[i] - '0') * scale);
      scale /= 10;
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(sec);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp + frac);
}

// "Wed, 21 Oct 2015 07:28:00 GMT"
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  struct tm tm = {};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string TrimQuotes(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return std::string(etag);
}

// Code and text of an error answer. Bodiless answers (HEAD) get the code the
// request names for 404 and a code derived from the status otherwise.
S3Error ApiError(long status, const std::string& body, std::string_view not_found_code) {
  std::string code, message;
  if (!body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      pugi::xml_node e = doc.child("Error");
      code = e.child_value("Code");
      message = e.child_value("Message");
    }
  }
  if (code.empty()) {
    switch (status) {
      case 301:
        code = "PermanentRedirect";
        break;
      case 400:
        code = "BadRequest";
        break;
      case 403:
        code = "AccessDenied";
        message = message.empty() ? "Access Denied." : message;
        break;
      case 404:
        code = std::string(not_found_code);
        break;
      case 405:
        code = "MethodNotAllowed";
        break;
      case 409:
        code = "Conflict";
        break;
      case 412:
        code = "PreconditionFailed";
        break;
      case 429:
        code = "SlowDown";
        break;
      case 500:
        code = "InternalError";
        break;
      case 501:
        code = "NotImplemented";
        break;
      case 503:
        code = "ServiceUnavailable";
        break;
      default:
        code = pkg::Sprintf("Status%d", status);
    }
    if (message.empty()) {
      if (code == "NoSuchBucket") {
        message = "The specified bucket does not exist.";
      } else if (code == "NoSuchKey") {
        message = "The specified key does not exist.";
      } else {
        message = pkg::Sprintf("the store answered status %d", status);
      }
    }
  }
  std::string text = message.empty() ? code : code + ": " + message;
  return MakeError(std::move(code), static_cast<int>(status), std::move(text));
}

bool RetryableCode(std::string_view code, int status) {
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) {
    return true;
  }
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError" ||
         code == "ServiceUnavailable" || code == "Throttling";
}

bool RetryableTransport(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

// ---- transfer callbacks ----

struct Transfer {
  Client::Response* response;
  std::istream* stream = nullptr;
  int64_t remaining = 0;
  bool stream_failed = false;
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->response->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response->headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want = std::min<int64_t>(static_cast<int64_t>(size * n), t->remaining);
  if (want == 0) return 0;
  t->stream->read(buffer, static_cast<std::streamsize>(want));
  size_t got = static_cast<size_t>(t->stream->gcount());
  if (got == 0) {
    t->stream_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t->remaining -= static_cast<int64_t>(got);
  return got;
}

bool SleepFor(const pkg::Context& ctx, std::chrono::milliseconds d) {
  if (auto left = ctx.Remaining(); left && *left <= d) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, ctx.StopToken(), d, [] { return false; });
  return !ctx.Cancelled();
}

std::chrono::milliseconds Backoff(const RetryPolicy& p, int retry) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t cap = p.base_delay.count() << std::min(retry - 1, 20);
  cap = std::min<int64_t>(cap, p.max_delay.count());
  if (cap <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, cap)(rng));
}

std::string EncodeQueryString(const Headers& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    AppendUriEncoded(out, k, false);
    out.push_back('=');
    AppendUriEncoded(out, v, false);
  }
  return out;
}

S3Status RequireKey(std::string_view op, std::string_view bucket, std::string_view key) {
  if (bucket.empty())
    return std::unexpected(MakeError("", 0, std::string(op) + ": empty bucket name"));
  if (key.empty()) return std::unexpected(MakeError("", 0, std::string(op) + ": empty object key"));
  return {};
}

}  // namespace

// ---- connection pool ----

struct Client::Pool {
  std::mutex mu;
  std::vector<Conn> idle;
  static constexpr size_t kMaxIdle = 64;

  ~Pool() {
    for (Conn& c : idle) {
      curl_easy_cleanup(c.easy);
      curl_multi_cleanup(c.multi);
    }
  }
  Conn Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Conn c = idle.back();
        idle.pop_back();
        curl_easy_reset(c.easy);
        return c;
      }
    }
    return Conn{curl_multi_init(), curl_easy_init()};
  }
  void Give(Conn c) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c.easy);
    curl_multi_cleanup(c.multi);
  }
};

std::string PutObjectResult::String() const {
  return pkg::Sprintf("{Bucket:%s Key:%s ETag:%s Size:%d VersionID:%s}", bucket, key, etag, size,
                      version_id);
}

pkg::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto host = NormalizeEndpoint(options.endpoint, options.use_ssl);
  if (!host) return pkg::Fail(host.error());
  GlobalInit();
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*host)));
}

Client::Client(ClientOptions options, std::string host)
    : options_(std::move(options)),
      host_(std::move(host)),
      signer_(options_.credentials, options_.region),
      pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

bool Client::UseVirtualHost(std::string_view bucket) const {
  if (bucket.empty()) return false;
  std::string_view host = HostOnly(host_);
  if (host.front() == '[' || IsIPv4(host)) return false;
  switch (options_.addressing) {
    case Addressing::kPath:
      return false;
    case Addressing::kVirtualHost:
      return DnsCompatibleBucket(bucket, options_.use_ssl);
    case Addressing::kAuto:
      return IsAwsS3Host(host) && DnsCompatibleBucket(bucket, options_.use_ssl);
  }
  return false;
}

Client::Target Client::TargetFor(std::string_view bucket, std::string_view key) const {
  Target t;
  const bool vhost = UseVirtualHost(bucket);
  if (vhost) {
    t.host.reserve(bucket.size() + 1 + host_.size());
    t.host.append(bucket).append(".").append(host_);
  } else {
    t.host = host_;
  }
  t.base.reserve(8 + t.host.size());
  t.base.append(options_.use_ssl ? "https://" : "http://").append(t.host);
  t.path.reserve(2 + bucket.size() + key.size() + key.size() / 4);
  t.path.push_back('/');
  if (!vhost && !bucket.empty()) {
    AppendUriEncoded(t.path, bucket, false);
    if (!key.empty()) t.path.push_back('/');
  }
  AppendUriEncoded(t.path, key, true);
  return t;
}

S3Result<Client::Response> Client::Execute(const pkg::Context& ctx, const Request& request) const {
  std::streampos start = -1;
  if (request.stream != nullptr) start = request.stream->tellg();
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && request.stream != nullptr) {
      request.stream->clear();
      request.stream->seekg(start);
    }
    bool retryable = false;
    auto result = ExecuteOnce(ctx, request, &retryable);
    if (result) return result;
    if (!retryable || attempt >= options_.retry.max_retries) return result;
    // A body that cannot be rewound cannot be sent again.
    if (request.stream != nullptr && start == std::streampos(-1)) return result;
    if (!SleepFor(ctx, Backoff(options_.retry, attempt + 1))) return result;
  }
}

S3Result<Client::Response> Client::ExecuteOnce(const pkg::Context& ctx, const Request& request,
                                               bool* retryable) const {
  Target target = TargetFor(request.bucket, request.key);
  std::string query = EncodeQueryString(request.query);
  std::string url = target.base + target.path;
  if (!query.empty()) url.append("?").append(query);

  auto fail_transport = [&](std::string_view cause, bool can_retry) {
    *retryable = can_retry;
    return std::unexpected(MakeError("", 0, pkg::Sprintf("%s %q: %s", request.method, url, cause)));
  };
  if (ctx.Done()) return fail_transport(ctx.Err().Text(), false);

  // Payload hash: in-memory bodies are hashed; a stream is hashed over plain
  // HTTP when it can be rewound, and left unsigned otherwise (TLS protects it).
  std::string payload_hash;
  if (request.stream != nullptr) {
    payload_hash = kUnsignedPayload;
    std::streampos pos = request.stream->tellg();
    if (!options_.use_ssl && pos != std::streampos(-1)) {
      std::string hash = Sha256Hex(*request.stream, request.stream_size);
      if (!hash.empty()) payload_hash = std::move(hash);
      request.stream->clear();
      request.stream->seekg(pos);
    }
  } else {
    payload_hash = request.has_body ? Sha256Hex(request.body) : std::string(kEmptyPayloadHash);
  }

  SignInput in{request.method, target.host, target.path, request.query, request.headers};
  Headers signed_headers = signer_.SignHeaders(in, payload_hash, std::chrono::system_clock::now());

  Conn conn = pool_->Take();
  if (conn.multi == nullptr || conn.easy == nullptr) {
    pool_->Give(conn);
    return fail_transport("cannot create a transfer handle", false);
  }
  CURL* e = conn.easy;
  Response response;
  Transfer transfer{&response};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* list = nullptr;
  auto add_header = [&](std::string_view name, std::string_view value) {
    std::string line;
    line.append(name).append(": ").append(value);
    list = curl_slist_append(list, line.c_str());
  };
  add_header("Host", target.host);
  for (const auto& [k, v] : request.headers) add_header(k, v);
  for (const auto& [k, v] : signed_headers) add_header(k, v);
  list = curl_slist_append(list, "Expect:");
  // Keep curl from adding a form content type of its own to bodies sent from memory.
  bool has_content_type = std::any_of(request.headers.begin(), request.headers.end(),
                                      [](const auto& h) { return h.first == "content-type"; });
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options_.use_ssl ? "https" : "http");
  if (options_.use_ssl) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.insecure_skip_verify ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.insecure_skip_verify ? 0L : 2L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.stream != nullptr) {
    transfer.stream = request.stream;
    transfer.remaining = request.stream_size;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.stream_size));
  } else if (request.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    const std::string method(request.method);  // curl copies the text
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Run the transfer on the handle's own multi stack so that a cancellation
  // wakes the wait at once; the deadline bounds every wait.
  bool cancelled = false, expired = false;
  CURLcode rc = CURLE_OK;
  {
    curl_multi_add_handle(conn.multi, e);
    std::stop_callback wake(ctx.StopToken(), [m = conn.multi] { curl_multi_wakeup(m); });
    const auto deadline = ctx.Deadline();
    int running = 1;
    while (true) {
      if (curl_multi_perform(conn.multi, &running) != CURLM_OK || running == 0) break;
      if (ctx.Cancelled()) {
        cancelled = true;
        break;
      }
      int timeout_ms = 1000;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          expired = true;
          break;
        }
        timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, left.count()));
      }
      if (curl_multi_poll(conn.multi, nullptr, 0, timeout_ms, nullptr) != CURLM_OK) break;
    }
    rc = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(conn.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    curl_multi_remove_handle(conn.multi, e);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  pool_->Give(conn);

  if (cancelled) return fail_transport(pkg::kContextCanceled, false);
  if (expired) return fail_transport(pkg::kDeadlineExceeded, false);
  if (transfer.stream_failed) return fail_transport("the body stream ended before its size", false);
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return fail_transport(cause, RetryableTransport(rc));
  }
  response.status = status;
  if (status < 200 || status >= 300) {
    S3Error e = ApiError(status, response.body, request.not_found_code);
    *retryable = RetryableCode(e.code, e.status);
    return std::unexpected(std::move(e));
  }
  return response;
}

// ---- operations ----

S3Status Client::HeadBucket(const pkg::Context& ctx, std::string_view bucket) const {
  Request r{.op = "HeadBucket", .method = "HEAD", .bucket = bucket};
  r.not_found_code = "NoSuchBucket";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return {};
}

S3Result<std::string> Client::GetBucketLocation(const pkg::Context& ctx,
                                                std::string_view bucket) const {
  Request r{.op = "GetBucketLocation", .method = "GET", .bucket = bucket};
  r.query.emplace_back("location", "");
  r.not_found_code = "NoSuchBucket";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, r.op, res->status, "LocationConstraint");
  if (!root) return std::unexpected(root.error());
  return std::string(root->child_value());
}

S3Result<PutObjectResult> Client::PutObject(const pkg::Context& ctx, std::string_view bucket,
                                            std::string_view key, std::istream& body, int64_t size,
                                            std::string_view content_type) const {
  if (auto ok = RequireKey("PutObject", bucket, key); !ok) return std::unexpected(ok.error());
  if (size < 0) return std::unexpected(MakeError("", 0, "PutObject: negative object size"));
  if (!SafeHeaderValue(content_type)) {
    return std::unexpected(MakeError("", 0, "PutObject: content type holds a line break"));
  }
  Request r{.op = "PutObject", .method = "PUT", .bucket = bucket, .key = key};
  r.headers.emplace_back("content-type",
                         content_type.empty() ? "application/octet-stream" : content_type);
  r.stream = &body;
  r.stream_size = size;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  PutObjectResult out{std::string(bucket), std::string(key), TrimQuotes(res->Header("etag")), size,
                      std::string(res->Header("x-amz-version-id"))};
  return out;
}

S3Status Client::DeleteObject(const pkg::Context& ctx, std::string_view bucket,
                              std::string_view key) const {
  if (auto ok = RequireKey("DeleteObject", bucket, key); !ok) return ok;
  Request r{.op = "DeleteObject", .method = "DELETE", .bucket = bucket, .key = key};
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return {};
}

S3Result<ObjectInfo> Client::StatObject(const pkg::Context& ctx, std::string_view bucket,
                                        std::string_view key) const {
  if (auto ok = RequireKey("StatObject", bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = "StatObject", .method = "HEAD", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchKey";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  ObjectInfo info;
  info.key = key;
  info.size = ParseInt(res->Header("content-length")).value_or(0);
  info.etag = TrimQuotes(res->Header("etag"));
  info.last_modified = ParseHttpDate(res->Header("last-modified"));
  info.content_type = res->Header("content-type");
  for (const auto& [k, v] : res->headers) {
    if (k.starts_with("x-amz-meta-")) info.metadata[k.substr(11)] = v;
  }
  return info;
}

S3Result<std::string> Client::GetObject(const pkg::Context& ctx, std::string_view bucket,
                                        std::string_view key) const {
  if (auto ok = RequireKey("GetObject", bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = "GetObject", .method = "GET", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchKey";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return std::move(res->body);
}

S3Result<ListObjectsPage> Client::ListObjectsV2(const pkg::Context& ctx, std::string_view bucket,
                                                std::string_view prefix,
                                                std::string_view continuation_token,
                                                int max_keys) const {
  Request r{.op = "ListObjectsV2", .method = "GET", .bucket = bucket};
  r.not_found_code = "NoSuchBucket";
  r.query.emplace_back("list-type", "2");
  r.query.emplace_back("encoding-type", "url");
  r.query.emplace_back("prefix", std::string(prefix));
  if (!continuation_token.empty()) {
    r.query.emplace_back("continuation-token", std::string(continuation_token));
  }
  if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, r.op, res->status, "ListBucketResult");
  if (!root) return std::unexpected(root.error());
  const bool url_encoded = std::string_view(root->child_value("EncodingType")) == "url";
  ListObjectsPage page;
  for (pugi::xml_node c : root->children("Contents")) {
    ObjectInfo o;
    o.key = url_encoded ? UriDecode(c.child_value("Key")) : c.child_value("Key");
    auto size = ParseInt(c.child_value("Size"));
    if (!size) return std::unexpected(Malformed(r.op, res->status, "bad <Size>"));
    o.size = *size;
    o.etag = TrimQuotes(c.child_value("ETag"));
    o.last_modified = ParseIsoTime(c.child_value("LastModified"));
    page.objects.push_back(std::move(o));
  }
  page.is_truncated = std::string_view(root->child_value("IsTruncated")) == "true";
  page.next_continuation_token = root->child_value("NextContinuationToken");
  return page;
}

S3Result<std::vector<ObjectInfo>> Client::ListAllObjects(const pkg::Context& ctx,
                                                         std::string_view bucket,
                                                         std::string_view prefix) const {
  std::vector<ObjectInfo> all;
  std::string token;
  while (true) {
    auto page = ListObjectsV2(ctx, bucket, prefix, token);
    if (!page) return std::unexpected(page.error());
    for (auto& o : page->objects) all.push_back(std::move(o));
    if (!page->is_truncated) return all;
    // A truncated page must move the listing on, or it would never end.
    if (page->next_continuation_token.empty() || page->next_continuation_token == token) {
      return std::unexpected(
          Malformed("ListObjectsV2", 200, "truncated page without a new continuation token"));
    }
    token = std::move(page->next_continuation_token);
  }
}

S3Result<std::string> Client::CreateMultipartUpload(
    const pkg::Context& ctx, std::string_view bucket, std::string_view key,
    std::string_view content_type, const std::map<std::string, std::string>& metadata) const {
  constexpr std::string_view op = "CreateMultipartUpload";
  if (auto ok = RequireKey(op, bucket, key); !ok) return std::unexpected(ok.error());
  if (!SafeHeaderValue(content_type)) {
    return std::unexpected(
        MakeError("", 0, pkg::Sprintf("%s: content type holds a line break", op)));
  }
  Request r{.op = op, .method = "POST", .bucket = bucket, .key = key};
  r.query.emplace_back("uploads", "");
  r.headers.emplace_back("content-type",
                         content_type.empty() ? "application/octet-stream" : content_type);
  for (const auto& [name, value] : metadata) {
    if (!IsToken(name)) {
      return std::unexpected(MakeError(
          "", 0, pkg::Sprintf("%s: metadata name %q is not a valid header name", op, name)));
    }
    if (!SafeHeaderValue(value)) {
      return std::unexpected(MakeError(
          "", 0, pkg::Sprintf("%s: metadata value of %q holds a line break or NUL", op, name)));
    }
    r.headers.emplace_back("x-amz-meta-" + Lower(name), value);
  }
  r.has_body = true;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, op, res->status, "InitiateMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  std::string id = root->child_value("UploadId");
  if (id.empty()) return std::unexpected(Malformed(op, res->status, "no <UploadId>"));
  return id;
}

S3Result<ListPartsPage> Client::ListParts(const pkg::Context& ctx, std::string_view bucket,
                                          std::string_view key, std::string_view upload_id,
                                          int64_t part_number_marker, int max_parts) const {
  constexpr std::string_view op = "ListParts";
  if (auto ok = RequireKey(op, bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = op, .method = "GET", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  r.query.emplace_back("uploadId", std::string(upload_id));
  if (part_number_marker > 0) {
    r.query.emplace_back("part-number-marker", std::to_string(part_number_marker));
  }
  if (max_parts > 0) r.query.emplace_back("max-parts", std::to_string(max_parts));
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, op, res->status, "ListPartsResult");
  if (!root) return std::unexpected(root.error());
  ListPartsPage page;
  for (pugi::xml_node p : root->children("Part")) {
    PartInfo part;
    part.checksum_crc32 = OptText(p, "ChecksumCRC32");
    part.checksum_crc32c = OptText(p, "ChecksumCRC32C");
    part.checksum_sha1 = OptText(p, "ChecksumSHA1");
    part.checksum_sha256 = OptText(p, "ChecksumSHA256");
    part.etag = OptText(p, "ETag");
    if (auto t = OptText(p, "LastModified")) part.last_modified = ParseIsoTime(*t);
    if (auto n = OptText(p, "PartNumber")) {
      part.part_number = ParseInt(*n);
      if (!part.part_number) return std::unexpected(Malformed(op, res->status, "bad <PartNumber>"));
    }
    if (auto s = OptText(p, "Size")) {
      part.size = ParseInt(*s);
      if (!part.size) return std::unexpected(Malformed(op, res->status, "bad <Size>"));
    }
    page.parts.push_back(std::move(part));
  }
  page.is_truncated = std::string_view(root->child_value("IsTruncated")) == "true";
  if (auto m = OptText(*root, "NextPartNumberMarker"); m && !m->empty()) {
    page.next_part_number_marker = ParseInt(*m);
    if (!page.next_part_number_marker) {
      return std::unexpected(Malformed(op, res->status, "bad <NextPartNumberMarker>"));
    }
  }
  return page;
}

S3Result<CompleteResult> Client::CompleteMultipartUpload(
    const pkg::Context& ctx, std::string_view bucket, std::string_view key,
    std::string_view upload_id, const std::vector<CompletePart>& parts) const {
  constexpr std::string_view op = "CompleteMultipartUpload";
  if (auto ok = RequireKey(op, bucket, key); !ok) return std::unexpected(ok.error());
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  auto field = [&](const char* name, const std::optional<std::string>& v) {
    if (!v) return;
    body.append("<").append(name).append(">").append(XmlEscape(*v));
    body.append("</").append(name).append(">");
  };
  for (const CompletePart& p : parts) {
    body += "<Part>";
    field("ChecksumCRC32", p.checksum_crc32);
    field("ChecksumCRC32C", p.checksum_crc32c);
    field("ChecksumSHA1", p.checksum_sha1);
    field("ChecksumSHA256", p.checksum_sha256);
    field("ETag", p.etag);
    if (p.part_number) field("PartNumber", std::to_string(*p.part_number));
    body += "</Part>";
  }
  body += "</CompleteMultipartUpload>";
  Request r{.op = op, .method = "POST", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  r.query.emplace_back("uploadId", std::string(upload_id));
  r.headers.emplace_back("content-type", "application/xml");
  r.body = body;
  r.has_body = true;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  // The store may report a failure inside a 200 answer.
  pugi::xml_document doc;
  if (doc.load_buffer(res->body.data(), res->body.size()) && doc.child("Error")) {
    S3Error e = ApiError(500, res->body, "");
    e.status = static_cast<int>(res->status);
    return std::unexpected(e);
  }
  auto root = ParseRoot(doc, res->body, op, res->status, "CompleteMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  return CompleteResult{root->child_value("Location"), root->child_value("Bucket"),
                        root->child_value("Key"), TrimQuotes(root->child_value("ETag"))};
}

S3Status Client::AbortMultipartUpload(const pkg::Context& ctx, std::string_view bucket,
                                      std::string_view key, std::string_view upload_id) const {
  if (auto ok = RequireKey("AbortMultipartUpload", bucket, key); !ok) return ok;
  Request r{.op = "AbortMultipartUpload", .method = "DELETE", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  r.query.emplace_back("uploadId", std::string(upload_id));
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return {};
}

S3Result<std::string> Client::UploadPart(const pkg::Context& ctx, std::string_view bucket,
                                         std::string_view key, std::string_view upload_id,
                                         int64_t part_number, std::string_view data) const {
  if (auto ok = RequireKey("UploadPart", bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = "UploadPart", .method = "PUT", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  r.query.emplace_back("partNumber", std::to_string(part_number));
  r.query.emplace_back("uploadId", std::string(upload_id));
  r.body = data;
  r.has_body = true;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return std::string(res->Header("etag"));
}

// ---- presigning ----

std::string Client::PresignPutObject(std::string_view bucket, std::string_view key,
                                     std::chrono::seconds expires, std::string_view content_type,
                                     Signer::Clock::time_point now) const {
  Target t = TargetFor(bucket, key);
  SignInput in{"PUT", t.host, t.path, {}, {}};
  if (!content_type.empty()) in.headers.emplace_back("content-type", std::string(content_type));
  std::string url = std::move(t.base);
  url.reserve(url.size() + t.path.size() + 512);
  url.append(t.path).push_back('?');
  signer_.AppendPresignQuery(url, in, expires.count(), now);
  return url;
}

std::string Client::PresignUploadPart(std::string_view bucket, std::string_view key,
                                      std::string_view upload_id, int64_t part_number,
                                      std::chrono::seconds expires,
                                      Signer::Clock::time_point now) const {
  Target t = TargetFor(bucket, key);
  SignInput in{"PUT", t.host, t.path, {}, {}};
  in.query.reserve(2);
  in.query.emplace_back("partNumber", std::to_string(part_number));
  in.query.emplace_back("uploadId", std::string(upload_id));
  std::string url = std::move(t.base);
  url.reserve(url.size() + t.path.size() + 512);
  url.append(t.path).push_back('?');
  signer_.AppendPresignQuery(url, in, expires.count(), now);
  return url;
}

std::string Client::PresignGetObject(std::string_view bucket, std::string_view key,
                                     std::chrono::seconds expires,
                                     Signer::Clock::time_point now) const {
  Target t = TargetFor(bucket, key);
  SignInput in{"GET", t.host, t.path, {}, {}};
  std::string url = std::move(t.base);
  url.reserve(url.size() + t.path.size() + 512);
  url.append(t.path).push_back('?');
  signer_.AppendPresignQuery(url, in, expires.count(), now);
  return url;
}

}  // namespace repositories::s3
