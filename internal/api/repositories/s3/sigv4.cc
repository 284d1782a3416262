/*
 * Signs S3 requests with AWS Signature Version 4, either through headers to add or through a
 * presigned query string. Both ways build a canonical text of the request, hash it into a string
 * to sign, and authenticate that with a key derived from the secret, the UTC day, the region and
 * the service. The key is derived once per day and cached in the signer with the texts that depend
 * on it, and threads share it through an atomic pointer. Hashing reuses one OpenSSL context per
 * thread, so a digest must be finished before the next one begins on that thread.
 */
#include "internal/api/repositories/s3/sigv4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "pkg/core/strings.h"

namespace repositories::s3 {
namespace {

// Digests are written in lower case, percent escapes in upper case. Signature Version 4 asks for
// exactly this, and the other case would change the signature.
constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

using Digest = std::array<unsigned char, 32>;

// The characters that URI encoding leaves alone. The ranges are spelled out because isalnum
// depends on the locale.
constexpr bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Throws instead of returning null, so callers use the result unchecked.
EVP_MD_CTX* NewDigestContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  return ctx;
}

// An initialised, empty SHA-256 context per thread. Starting a digest by
// copying it costs far less than a fresh EVP_DigestInit, which looks the
// algorithm up again.
const EVP_MD_CTX* EmptySha256() {
  struct Holder {
    EVP_MD_CTX* ctx;
    Holder() : ctx(NewDigestContext()) {
      // The algorithm is looked up once per process and shared; each thread only gets a context of
      // its own.
      static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      if (md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
      }
    }
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

// SHA-256 on a per-thread digest context: no lookup and no allocation of
// its own after the first call on a thread.
class Sha256 {
 public:
  // Starts from `start`: an empty context by default, or a saved state.
  explicit Sha256(const EVP_MD_CTX* start = EmptySha256()) {
    // One work context serves every Sha256 on the thread. Creating a second object overwrites the
    // state of the first, so call Final on one before constructing another.
    thread_local struct Ctx {
      EVP_MD_CTX* ctx = NewDigestContext();
      ~Ctx() { EVP_MD_CTX_free(ctx); }
    } work;
    ctx_ = work.ctx;
    EVP_MD_CTX_copy_ex(ctx_, start);
  }
  Sha256& Update(const void* data, size_t n) {
    EVP_DigestUpdate(ctx_, data, n);
    return *this;
  }
  Sha256& Update(std::string_view s) { return Update(s.data(), s.size()); }
  // Returns the digest by value, so it survives the next use of the shared context. Call it once,
  // as the context is finished afterwards.
  Digest Final() {
    Digest d;
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// HMAC-SHA256 (RFC 2104) built on Sha256.
Digest Hmac(std::string_view key, std::string_view msg) {
  // The zeros pad a short key to the 64-byte block of SHA-256.
  unsigned char block[64] = {};
  // A key longer than a block is replaced by its 32-byte digest, and the other 32 bytes stay zero.
  if (key.size() > sizeof block) {
    Digest k = Sha256().Update(key).Final();
    std::memcpy(block, k.data(), k.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[64];
  for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  // Finished before the outer hash starts, because both run on the same thread context.
  Digest inner = Sha256().Update(pad, 64).Update(msg).Final();
  for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  return Sha256().Update(pad, 64).Update(inner.data(), inner.size()).Final();
}

// Borrows the digest's bytes, so the digest must outlive the view.
std::string_view View(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Two digits per byte, high half first: 0x0f becomes "0f". A digest adds 64 characters after what
// `out` already holds.
void AppendHex(std::string& out, const Digest& d) {
  const size_t at = out.size();
  out.resize(at + 2 * d.size());
  char* p = out.data() + at;
  for (unsigned char c : d) {
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
}

// "20130524T000000Z" and "20130524" of a moment, in UTC.
struct Stamp {
  char amz_date[17];
  std::string_view date() const { return {amz_date, 8}; }
  std::string_view full() const { return {amz_date, 16}; }
};

Stamp MakeStamp(Signer::Clock::time_point now) {
  time_t t = Signer::Clock::to_time_t(now);
  struct tm tm;
  // UTC whatever the local time zone is; a local date would put the wrong day into the scope.
  gmtime_r(&t, &tm);
  Stamp s;
  // Fills the field from its last digit to its first, which gives leading zeros: put(4, 2, 5)
  // writes '5' at position 5, then '0' at position 4.
  auto put = [&](int pos, int width, int value) {
    for (int i = width - 1; i >= 0; --i) {
      s.amz_date[pos + i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  // tm_year counts from 1900 and tm_mon from 0, so 113 and 4 give "201305".
  put(0, 4, tm.tm_year + 1900);
  put(4, 2, tm.tm_mon + 1);
  put(6, 2, tm.tm_mday);
  s.amz_date[8] = 'T';
  put(9, 2, tm.tm_hour);
  put(11, 2, tm.tm_min);
  put(13, 2, tm.tm_sec);
  s.amz_date[15] = 'Z';
  s.amz_date[16] = '\0';
  return s;
}

// Days since 1970 in UTC, the same day that Stamp::date shows: 2013-05-24 is day 15849. Rounding
// down instead of towards zero keeps moments before 1970 in their own day.
int64_t DayOf(Signer::Clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
}

// Canonical header value: trimmed, inner runs of blanks collapsed to one.
void AppendCanonicalValue(std::string& out, std::string_view v) {
  v = pkg::TrimBlanks(v);
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once another character follows it, so "a", blank, tab, "b"
    // becomes "a b".
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
}

struct CanonicalHeaders {
  std::string block;    // "name:value\n" lines
  std::string signed_;  // "name1;name2"
};

CanonicalHeaders BuildHeaders(const SignInput& in,
                              const std::vector<std::pair<std::string, std::string>>& extra) {
  // Shortcut for a request that signs only its host; it yields the same texts as the general path
  // without sorting. The 6 reserved bytes are "host:" and the newline.
  if (in.headers.empty() && extra.empty()) {
    CanonicalHeaders out;
    out.block.reserve(6 + in.host.size());
    out.block.append("host:");
    AppendCanonicalValue(out.block, in.host);
    out.block.push_back('\n');
    out.signed_ = "host";
    return out;
  }
  // Names are owned because they are lowered; values are views into `in` and `extra`, which
  // outlive this list.
  std::vector<std::pair<std::string, std::string_view>> hs;
  hs.reserve(in.headers.size() + extra.size() + 1);
  hs.emplace_back("host", in.host);
  auto add = [&](const std::pair<std::string, std::string>& h) {
    hs.emplace_back(pkg::ToLower(h.first), h.second);
  };
  for (const auto& h : in.headers) add(h);
  for (const auto& h : extra) add(h);
  // Stable, so that repeated headers keep the order in which they were given; that order decides
  // how their values are joined.
  std::stable_sort(hs.begin(), hs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (size_t i = 0; i < hs.size(); ++i) {
    // With "x-a" given as 1 and then 2, the block holds "x-a:1" and a newline; the newline is
    // replaced by a comma and the result is "x-a:1,2". The name appears once among the signed
    // names.
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // Repeated header: values joined by commas on one line.
      out.block.pop_back();
      out.block.push_back(',');
    } else {
      if (!out.signed_.empty()) out.signed_.push_back(';');
      out.signed_.append(hs[i].first);
      out.block.append(hs[i].first).push_back(':');
    }
    AppendCanonicalValue(out.block, hs[i].second);
    out.block.push_back('\n');
  }
  return out;
}

using EncodedPairs = std::vector<std::pair<std::string, std::string>>;

EncodedPairs EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query,
                         size_t reserve) {
  EncodedPairs q;
  q.reserve(query.size() + reserve);
  // Encoding comes before sorting, since the canonical order is that of the encoded texts. Slashes
  // are escaped too.
  for (const auto& [k, v] : query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  return q;
}

std::string JoinQuery(EncodedPairs& q) {
  // Sorts the caller's list in place, by name and then by value, as the canonical form requires. A
  // parameter without a value still gets its "=".
  std::sort(q.begin(), q.end());
  std::string out;
  size_t n = 0;
  for (const auto& [k, v] : q) n += k.size() + v.size() + 2;
  out.reserve(n + 80);
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out.append(k).push_back('=');
    out.append(v);
  }
  return out;
}

}  // namespace

void AppendUriEncoded(std::string& out, std::string_view in, bool keep_slash) {
  // Built at compile time, so the loop tests one table entry per byte.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = Unreserved(static_cast<unsigned char>(c));
    return t;
  }();
  const char* p = in.data();
  const char* end = p + in.size();
  while (p < end) {
    // Copy the run of characters that stay as they are in one go.
    const char* run = p;
    while (p < end && (kPlain[static_cast<unsigned char>(*p)] || (keep_slash && *p == '/'))) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    // Unsigned, because a negative char would index outside the digits. Each byte is escaped on
    // its own: a blank becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(*p++);
    const char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(esc, 3);
  }
}

std::string UriEncode(std::string_view in, bool keep_slash) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  AppendUriEncoded(out, in, keep_slash);
  return out;
}

// Undoes percent escapes and leaves everything else as it is, including "+", which does not become
// a blank.
std::string UriDecode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Needs two characters after the percent sign. A cut escape such as "%4" at the end, or one
    // with other characters such as "%zz", is copied literally.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::string out;
  out.reserve(64);
  AppendHex(out, Sha256().Update(data).Final());
  return out;
}

// Hashes exactly `size` bytes from the stream's current position and leaves the stream behind
// them, so a caller that wants to send the same bytes has to go back first. A size of 0 gives the
// digest of empty input.
std::string Sha256Hex(std::istream& in, int64_t size) {
  Sha256 sha;
  char buf[64 * 1024];
  while (size > 0) {
    in.read(buf, static_cast<std::streamsize>(std::min<int64_t>(size, sizeof buf)));
    std::streamsize got = in.gcount();
    // The stream ended or failed before `size` bytes; the empty text marks this, since a real
    // digest has 64 characters.
    if (got <= 0) return {};
    sha.Update(buf, static_cast<size_t>(got));
    size -= got;
  }
  std::string out;
  out.reserve(64);
  AppendHex(out, sha.Final());
  return out;
}

Signer::Signer(Credentials credentials, std::string region, std::string service)
    : credentials_(std::move(credentials)),
      region_(std::move(region)),
      service_(std::move(service)) {}

// Everything about a signature that stays the same for a UTC day. The two contexts hold the HMAC
// state after its first block, so a signature hashes only its message. Once published it is only
// read, which is why threads can share it.
struct Signer::DayKey {
  int64_t day = 0;
  EVP_MD_CTX* inner = nullptr;
  EVP_MD_CTX* outer = nullptr;
  // Texts that change only with the day, kept ready for every signature:
  std::string scope;             // "20130524/us-east-1/s3/aws4_request"
  std::string query_credential;  // X-Amz-Credential value, encoded
  std::string query_token;       // X-Amz-Security-Token value, encoded ("" without one)

  DayKey(int64_t d, const Digest& key) : day(d) {
    // The 32-byte key is shorter than a block, so it needs padding but no hashing.
    unsigned char pad[64] = {};
    std::memcpy(pad, key.data(), key.size());
    for (unsigned char& c : pad) c ^= 0x36;
    inner = NewDigestContext();
    EVP_MD_CTX_copy_ex(inner, EmptySha256());
    EVP_DigestUpdate(inner, pad, sizeof pad);
    // Turns the inner pad straight into the outer one: applying 0x36 a second time cancels it and
    // leaves the key combined with 0x5c.
    for (unsigned char& c : pad) c ^= 0x36 ^ 0x5c;
    outer = NewDigestContext();
    EVP_MD_CTX_copy_ex(outer, EmptySha256());
    EVP_DigestUpdate(outer, pad, sizeof pad);
  }
  ~DayKey() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
  }
  // The object owns both contexts; a copy would free them twice.
  DayKey(const DayKey&) = delete;
  DayKey& operator=(const DayKey&) = delete;

  // HMAC-SHA256 of `msg` under the day's key.
  Digest Mac(std::string_view msg) const {
    // Copies the saved state into the thread's work context, so `inner` and `outer` stay untouched
    // and can be used again.
    Digest in = Sha256(inner).Update(msg).Final();
    return Sha256(outer).Update(in.data(), in.size()).Final();
  }
};

std::shared_ptr<const Signer::DayKey> Signer::KeyFor(Clock::time_point now) const {
  const int64_t day = DayOf(now);
  std::shared_ptr<const DayKey> cached = day_key_.load(std::memory_order_acquire);
  // Comparing days lets the key change by itself at midnight UTC. A moment from another day just
  // derives and stores its own key.
  if (cached && cached->day == day) return cached;
  // kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request")
  Stamp stamp = MakeStamp(now);
  Digest k = Hmac("AWS4" + credentials_.secret_key, stamp.date());
  // The old digest is read through the view before the result is assigned to it, so reusing `k` is
  // fine.
  k = Hmac(View(k), region_);
  k = Hmac(View(k), service_);
  k = Hmac(View(k), "aws4_request");
  auto fresh = std::make_shared<DayKey>(day, k);
  fresh->scope.append(stamp.date()).append("/").append(region_).append("/").append(service_);
  fresh->scope.append("/aws4_request");
  AppendUriEncoded(fresh->query_credential, credentials_.access_key, false);
  // The escaped slash between access key and scope; AppendUriEncoded below escapes the slashes
  // within the scope the same way.
  fresh->query_credential.append("%2F");
  AppendUriEncoded(fresh->query_credential, fresh->scope, false);
  fresh->query_token = UriEncode(credentials_.session_token, false);
  // Concurrent refreshes compute the same key; the last store wins harmlessly.
  std::shared_ptr<const DayKey> ready = std::move(fresh);
  // Stored only when fully built. The release pairs with the acquire load above, so a thread that
  // finds this pointer also sees the finished contents.
  day_key_.store(ready, std::memory_order_release);
  return ready;
}

void Signer::AppendSignature(std::string& out, std::string_view canonical_request,
                             std::string_view amz_date, std::string_view scope,
                             const DayKey& key) const {
  thread_local std::string sts;  // reused: no allocation once grown
  sts.clear();
  sts.append(kAlgorithm).push_back('\n');
  sts.append(amz_date).push_back('\n');
  sts.append(scope).push_back('\n');
  // The request enters the string to sign only as its hash, on the last of four lines. This digest
  // is finished before Mac starts the next one.
  AppendHex(sts, Sha256().Update(canonical_request).Final());
  AppendHex(out, key.Mac(sts));
}

// Returns just the headers to add. The caller must send them along with the host and the headers
// in `in`, unchanged, since the signature covers them all.
std::vector<std::pair<std::string, std::string>> Signer::SignHeaders(const SignInput& in,
                                                                     std::string_view payload_hash,
                                                                     Clock::time_point now) const {
  Stamp stamp = MakeStamp(now);
  auto key = KeyFor(now);
  std::vector<std::pair<std::string, std::string>> added;
  added.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  added.emplace_back("x-amz-date", std::string(stamp.full()));
  // The token joins the list before the canonical headers are built, so it is signed as well.
  if (!credentials_.session_token.empty()) {
    added.emplace_back("x-amz-security-token", credentials_.session_token);
  }
  CanonicalHeaders headers = BuildHeaders(in, added);
  EncodedPairs q = EncodeQuery(in.query, 0);
  const std::string& scope = key->scope;

  thread_local std::string canonical;  // reused: no allocation once grown
  canonical.clear();
  canonical.append(in.method).push_back('\n');
  canonical.append(in.encoded_path).push_back('\n');
  canonical.append(JoinQuery(q)).push_back('\n');
  // The block already ends in a newline, so this one makes the empty line that the canonical form
  // wants after the headers.
  canonical.append(headers.block).push_back('\n');
  canonical.append(headers.signed_).push_back('\n');
  // Must be the same text as the x-amz-content-sha256 header, which is filled from the same
  // argument.
  canonical.append(payload_hash);

  std::string auth;
  auth.append(kAlgorithm).append(" Credential=").append(credentials_.access_key);
  auth.append("/").append(scope).append(", SignedHeaders=").append(headers.signed_);
  auth.append(", Signature=");
  AppendSignature(auth, canonical, stamp.full(), scope, *key);
  // Added last, because the header that carries the signature can't be part of what is signed.
  added.emplace_back("authorization", std::move(auth));
  return added;
}

std::string Signer::PresignQuery(const SignInput& in, int64_t expires_seconds,
                                 Clock::time_point now) const {
  std::string out;
  AppendPresignQuery(out, in, expires_seconds, now);
  return out;
}

// Appends to `out`, which may already hold the start of a URL; only what is written from here on
// counts as the query.
void Signer::AppendPresignQuery(std::string& out, const SignInput& in, int64_t expires_seconds,
                                Clock::time_point now) const {
  Stamp stamp = MakeStamp(now);
  auto key = KeyFor(now);
  CanonicalHeaders headers = BuildHeaders(in, {});

  const std::string& scope = key->scope;
  std::string signed_headers = UriEncode(headers.signed_, false);
  // Room for any 64-bit number, which takes at most 20 characters, so the conversion can't run out
  // of space.
  char expires[24];
  auto [expires_end, ec] = std::to_chars(expires, expires + sizeof expires, expires_seconds);
  (void)ec;
  const std::string& token = key->query_token;

  // The X-Amz parameters, already in canonical (byte) order.
  using View2 = std::pair<std::string_view, std::string_view>;
  // The entries are views into the stamp, the cached key and local texts, which stay alive until
  // the end of the method.
  View2 amz[6];
  size_t n_amz = 0;
  amz[n_amz++] = {"X-Amz-Algorithm", kAlgorithm};
  amz[n_amz++] = {"X-Amz-Credential", key->query_credential};
  amz[n_amz++] = {"X-Amz-Date", stamp.full()};
  amz[n_amz++] = {"X-Amz-Expires", std::string_view(expires, expires_end - expires)};
  // Belongs between Expires and SignedHeaders: "Se" sorts before "Si".
  if (!token.empty()) amz[n_amz++] = {"X-Amz-Security-Token", token};
  amz[n_amz++] = {"X-Amz-SignedHeaders", signed_headers};

  // The request's own parameters, encoded and sorted, merged with them.
  EncodedPairs own = EncodeQuery(in.query, 0);
  std::sort(own.begin(), own.end());
  const size_t query_start = out.size();
  out.reserve(out.size() + 320 + key->query_credential.size());
  auto put = [&](std::string_view k, std::string_view v) {
    if (out.size() != query_start) out.push_back('&');
    out.append(k).push_back('=');
    out.append(v);
  };
  size_t i = 0, j = 0;
  while (i < own.size() || j < n_amz) {
    // Takes the smaller of the two heads, so the result is sorted without another pass. Capitals
    // sort before small letters, so a request's partNumber and uploadId come after the X-Amz
    // parameters.
    if (j == n_amz || (i < own.size() && View2(own[i].first, own[i].second) < amz[j])) {
      put(own[i].first, own[i].second);
      ++i;
    } else {
      put(amz[j].first, amz[j].second);
      ++j;
    }
  }

  thread_local std::string canonical;  // reused: no allocation once grown
  canonical.clear();
  canonical.append(in.method).push_back('\n');
  canonical.append(in.encoded_path).push_back('\n');
  // Signs the very bytes just written to the URL, so the two can't differ.
  canonical.append(std::string_view(out).substr(query_start)).push_back('\n');
  canonical.append(headers.block).push_back('\n');
  canonical.append(headers.signed_).push_back('\n');
  // The body isn't known when a URL is presigned, so this marker takes the place of its hash.
  canonical.append(kUnsignedPayload);

  // Comes after the canonical request is built, because the signature must not cover itself.
  out.append("&X-Amz-Signature=");
  AppendSignature(out, canonical, stamp.full(), scope, *key);
}

}  // namespace repositories::s3
