/*
 * Sends an S3 request over libcurl and returns the store's answer or an error, retrying failures
 * that may pass. Execute fixes one deadline for the whole request, then calls ExecuteOnce until it
 * succeeds, fails for good, or runs out of retries or time. An attempt signs the headers, borrows
 * a pair of curl handles from the Pool and lets RunTransfer drive them, while the callbacks fill a
 * Response through a Transfer. Concurrent requests share the Pool's idle list under its mutex; the
 * Transfer, header list and error buffer live on ExecuteOnce's stack. Client::New runs curl's
 * global set-up before a client can make handles.
 */
#include "internal/api/repositories/s3/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stop_token>

#include "internal/api/repositories/s3/addressing.h"
#include "internal/api/repositories/s3/replies.h"
#include "pkg/core/blocking_wait.h"
#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace repositories::s3 {

using Clock = std::chrono::steady_clock;

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    // strchr also matches the terminating NUL of its string, so a zero byte needs its own test.
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

bool SafeHeaderValue(std::string_view v) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

// The two handles travel as a pair because curl keeps the live connections in the multi handle:
// reusing the pair reuses its connections.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True for failures of the connection itself, which a new attempt may get past. The rest, such as
// a rejected certificate, are final. The context's own deadline does not arrive here, since
// RunTransfer reports it as expired.
bool RetryableTransport(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT: return true;
    default: return false;
  }
}

// ---- transfer callbacks ----

struct Transfer {
  Client::Response* response;
  std::istream* stream = nullptr;
  // Bytes of the declared size not yet handed to curl.
  int64_t remaining = 0;
  bool stream_failed = false;
};

// Returning a count other than the one received would make curl fail the transfer.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->response->body.append(data, size * n);
  return size * n;
}

// Called by curl once per header line, line ending included. For example, "ETag: abc\r\n" is
// stored as {"etag", "abc"}.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here, not treated as an
  // error.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response->headers.emplace_back(pkg::ToLower(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Capped at the bytes still owed, so a stream longer than its declared size is cut there: with
  // 10 left and room for 16384, 10 are read.
  size_t want = std::min<int64_t>(static_cast<int64_t>(size * n), t->remaining);
  if (want == 0) return 0;
  t->stream->read(buffer, static_cast<std::streamsize>(want));
  size_t got = static_cast<size_t>(t->stream->gcount());
  // A short read is passed on as it is; getting nothing while bytes are still owed means the
  // stream ended early or failed. The flag lets ExecuteOnce name that cause instead of curl's
  // general abort code.
  if (got == 0) {
    t->stream_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t->remaining -= static_cast<int64_t>(got);
  return got;
}

// Waits out a back-off delay. False means no further attempt: either the deadline would pass first
// (300 ms left, 400 ms delay, so it does not wait at all) or the context was cancelled.
bool SleepFor(const pkg::Context& ctx, std::chrono::milliseconds d) {
  if (auto left = ctx.Remaining(); left && *left <= d) return false;
  pkg::BlockingWait blocking;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so spurious wake-ups are ignored and just the delay or a stop
  // request ends the wait.
  cv.wait_for(lock, ctx.StopToken(), d, [] { return false; });
  return !ctx.Cancelled();
}

// Picks a random delay between 0 and a cap that doubles with the retry number, counted from 1.
// With a base of 100 ms and a maximum of 2000 ms, retry 3 draws from 0 to 400 and retry 6 from 0
// to 2000 (3200 cut down). The shift stops at 20 to keep the product in range.
std::chrono::milliseconds Backoff(const RetryPolicy& p, int retry) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t cap = p.base_delay.count() << std::min(retry - 1, 20);
  cap = std::min<int64_t>(cap, p.max_delay.count());
  if (cap <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, cap)(rng));
}

// Keeps the given order and writes "=" even for an empty value: {"uploads", ""}, {"prefix", "a"}
// gives "uploads=&prefix=a".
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

}  // namespace

// ---- connection pool ----

struct Client::Pool {
  std::mutex mu;
  std::vector<Conn> idle;
  // Bounds the idle pairs, not the transfers in progress: Take makes a new pair whenever none is
  // idle.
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
        // Clears the options of the previous request but keeps live connections, so
        // ConfigureHandle starts from curl's defaults.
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
    // Beyond the limit the pair is closed, after the lock is released so that other requests need
    // not wait for it.
    curl_easy_cleanup(c.easy);
    curl_multi_cleanup(c.multi);
  }
};

pkg::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto host = NormalizeEndpoint(options.endpoint, options.use_ssl);
  if (!host) return pkg::Fail(host.error());
  GlobalInit();
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*host)));
}

// signer_ reads the member options_, not the moved-from parameter, so options_ must be declared
// before signer_ in the class.
Client::Client(ClientOptions options, std::string host)
    : options_(std::move(options)),
      host_(std::move(host)),
      signer_(options_.credentials, options_.region),
      pool_(std::make_unique<Pool>()) {}

// Defined here because destroying pool_ needs the complete Pool type.
Client::~Client() = default;

S3Result<Client::Response> Client::Execute(const pkg::Context& parent,
                                           const Request& request) const {
  // A store that accepts the connection and then says nothing (a paused
  // process, a stuck proxy) must not hold the caller for ever.
  const auto limit = request.timeout.count() > 0 ? request.timeout : options_.request_timeout;
  // The limit is set once, before the loop, so attempts and the pauses between them share it.
  const pkg::Context ctx = limit.count() > 0 ? parent.WithTimeout(limit) : parent;
  // Stays -1 without a stream or when the stream cannot tell its position.
  std::streampos start = -1;
  if (request.stream != nullptr) start = request.stream->tellg();
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && request.stream != nullptr) {
      // seekg fails on a stream whose fail bit is set, so the state left by the last attempt is
      // cleared first.
      request.stream->clear();
      request.stream->seekg(start);
    }
    bool retryable = false;
    auto result = ExecuteOnce(ctx, request, &retryable);
    if (result) return result;
    // Attempt 0 is the first send, so max_retries of 3 allows four sends in all.
    if (!retryable || attempt >= options_.retry.max_retries) return result;
    // A body that cannot be rewound cannot be sent again.
    if (request.stream != nullptr && start == std::streampos(-1)) return result;
    // When no time is left for the pause, the caller gets the last real failure, not a deadline
    // error.
    if (!SleepFor(ctx, Backoff(options_.retry, attempt + 1))) return result;
  }
}

// ---- one attempt ----

namespace {

// A handle pair of the pool for one attempt, given back (with the attempt's
// header list and error buffer unset) when the attempt ends.
class PooledConn {
 public:
  explicit PooledConn(Client::Pool& pool);
  ~PooledConn();
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;

  bool ok() const { return conn_.multi != nullptr && conn_.easy != nullptr; }
  CURLM* multi() const { return conn_.multi; }
  CURL* easy() const { return conn_.easy; }

 private:
  Client::Pool& pool_;
  Conn conn_;
};

// The request's header lines as curl takes them, freed with the holder.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  void Add(std::string_view name, std::string_view value) {
    std::string line;
    line.append(name).append(": ").append(value);
    Append(line.c_str());
  }
  // A raw line: "Name:" removes a header curl would add itself.
  void Append(const char* line) { list_ = curl_slist_append(list_, line); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The payload hash to sign: in-memory bodies are hashed; a stream is hashed
// over plain HTTP when it can be rewound, and left unsigned otherwise (TLS
// protects it).
std::string PayloadHash(const Client::Request& request, bool use_ssl) {
  if (request.stream == nullptr) {
    return request.has_body ? Sha256Hex(request.body) : std::string(kEmptyPayloadHash);
  }
  std::string payload_hash(kUnsignedPayload);
  // The position is taken before hashing and restored after it, because OnRead later sends the
  // body from where the stream stands.
  std::streampos pos = request.stream->tellg();
  if (!use_ssl && pos != std::streampos(-1)) {
    std::string hash = Sha256Hex(*request.stream, request.stream_size);
    if (!hash.empty()) payload_hash = std::move(hash);
    request.stream->clear();
    request.stream->seekg(pos);
  }
  return payload_hash;
}

// The header lines sent: Host, the request's own, the signature's, and
// blanks for the ones curl would add (Expect, and a form Content-Type for
// bodies sent from memory).
void FillHeaders(HeaderList& list, std::string_view host, const Headers& headers,
                 const Headers& signed_headers) {
  // Host is set explicitly to the value the signature covers.
  list.Add("Host", host);
  for (const auto& [k, v] : headers) list.Add(k, v);
  for (const auto& [k, v] : signed_headers) list.Add(k, v);
  // Without this curl may announce a larger body with "Expect: 100-continue" and pause for the
  // reply.
  list.Append("Expect:");
  bool has_content_type = std::any_of(headers.begin(), headers.end(),
                                      [](const auto& h) { return h.first == "content-type"; });
  if (!has_content_type) list.Append("Content-Type:");
}

// Sets the handle up for the request: address, headers, callbacks, TLS, no
// proxy, and the method with its body.
void ConfigureHandle(CURL* e, const ClientOptions& options, const Client::Request& request,
                     const std::string& url, const HeaderList& list, char* errbuf,
                     Transfer& transfer) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Stops curl from collapsing "/../" and "/./" in the path; the address requested would otherwise
  // differ from the signed one.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // curl keeps this pointer and does not copy the list, so the list must outlive the transfer; the
  // same holds for the error buffer and the bodies below.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.use_ssl ? "https" : "http");
  // The store is reached directly: http_proxy, https_proxy, ALL_PROXY and
  // no_proxy of the environment are not consulted.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (options.use_ssl) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options.insecure_skip_verify ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options.insecure_skip_verify ? 0L : 2L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.stream != nullptr) {
    transfer.stream = request.stream;
    transfer.remaining = request.stream_size;
    // Upload mode sends a PUT, with the body pulled through OnRead.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.stream_size));
  } else if (request.method == "PUT") {
    // POSTFIELDS turns the request into a POST; the custom method changes the word sent back to
    // PUT.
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
}

struct RunOutcome {
  // Starts as a failure, so a loop that breaks off before curl reports a result is not taken for
  // success, nor retried.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  bool cancelled = false;  // the context was cancelled during the transfer
  bool expired = false;    // its deadline passed during the transfer
  long status = 0;         // the answer's status, 0 without one
};

// Runs the transfer on the handle's own multi stack so that a cancellation
// wakes the wait at once; the deadline bounds every wait.
RunOutcome RunTransfer(const pkg::Context& ctx, const PooledConn& conn) {
  pkg::BlockingWait blocking;
  RunOutcome out;
  curl_multi_add_handle(conn.multi(), conn.easy());
  {
    // curl_multi_wakeup may be called from another thread. The block ends this callback's life
    // before the function returns, and its destructor waits for a call in progress, so a late
    // cancellation cannot touch a pair already back in the pool.
    std::stop_callback wake(ctx.StopToken(), [m = conn.multi()] { curl_multi_wakeup(m); });
    const auto deadline = ctx.Deadline();
    int running = 1;
    while (true) {
      // Completion is tested before cancellation, so a transfer that has just finished keeps its
      // result.
      if (curl_multi_perform(conn.multi(), &running) != CURLM_OK || running == 0) break;
      if (ctx.Cancelled()) {
        out.cancelled = true;
        break;
      }
      int timeout_ms = 1000;
      if (deadline) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          out.expired = true;
          break;
        }
        timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, left.count()));
      }
      if (curl_multi_poll(conn.multi(), nullptr, 0, timeout_ms, nullptr) != CURLM_OK) break;
    }
    int left = 0;
    // Read before the handle is removed, since removal discards its pending messages.
    while (CURLMsg* msg = curl_multi_info_read(conn.multi(), &left)) {
      if (msg->msg == CURLMSG_DONE) out.rc = msg->data.result;
    }
    // Also ends an unfinished transfer; the easy handle must be detached before the pair is
    // reused.
    curl_multi_remove_handle(conn.multi(), conn.easy());
  }
  curl_easy_getinfo(conn.easy(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

}  // namespace

PooledConn::PooledConn(Client::Pool& pool) : pool_(pool), conn_(pool.Take()) {}

PooledConn::~PooledConn() {
  // The list and buffer of the attempt are already gone at this point, so the handle must not keep
  // pointers to them.
  if (conn_.easy != nullptr) {
    curl_easy_setopt(conn_.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(conn_.easy, CURLOPT_ERRORBUFFER, nullptr);
  }
  pool_.Give(conn_);
}

// Signs and sends the request once. On failure it sets retryable for Execute; on success it leaves
// it alone.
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
  // Skips hashing and signing when the context has already ended.
  if (ctx.Done()) return fail_transport(ctx.Err().Text(), false);

  SignInput in{request.method, target.host, target.path, request.query, request.headers};
  // Signed anew on each attempt, so a retry carries the current time.
  Headers signed_headers = signer_.SignHeaders(in, PayloadHash(request, options_.use_ssl),
                                               std::chrono::system_clock::now());

  // Declared before the buffer and list so that it is destroyed after them, with the transfer
  // already detached.
  PooledConn conn(*pool_);
  if (!conn.ok()) return fail_transport("cannot create a transfer handle", false);
  Response response;
  Transfer transfer{&response};
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList list;
  FillHeaders(list, target.host, request.headers, signed_headers);
  ConfigureHandle(conn.easy(), options_, request, url, list, errbuf, transfer);

  const RunOutcome run = RunTransfer(ctx, conn);
  // Cancellation, expiry and a failed stream are tested before rc, which would describe them just
  // as an abort.
  if (run.cancelled) return fail_transport(pkg::kContextCanceled, false);
  if (run.expired) return fail_transport(pkg::kDeadlineExceeded, false);
  if (transfer.stream_failed) return fail_transport("the body stream ended before its size", false);
  if (run.rc != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(run.rc);
    return fail_transport(cause, RetryableTransport(run.rc));
  }
  response.status = run.status;
  // Redirects are not followed, so a 301 ends up here as an error like a 404 or a 503. The error
  // code and status then decide whether to retry.
  if (run.status < 200 || run.status >= 300) {
    S3Error e = ApiError(run.status, response.body, request.not_found_code);
    *retryable = RetryableCode(e.code, e.status);
    return std::unexpected(std::move(e));
  }
  return response;
}

}  // namespace repositories::s3
