/*
 * Implements the request and answer objects that a handler chain works on, independent of the
 * transport. Construction splits the target into undecoded path and query views; decoding waits
 * until path() or a query getter first needs it and is then cached in the request. Body bytes are
 * pulled from the transport's BodySource by ReadBody and ReadAll, which share body_done_ so that a
 * finished body is not read again. Lookups of headers and parameters hand out views or pointers
 * into the stored strings, so changing those containers can invalidate earlier results.
 */
#include "pkg/api/http/request.h"

#include <algorithm>
#include <cstdint>

#include "pkg/core/strings.h"
#include "pkg/tools/errors.h"

namespace pkg::api::httpserver {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return pkg::EqualFold(a, b); }

std::string PercentDecode(std::string_view s, bool plus_as_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after the "%": in "%41" i is 0 and 0 + 2 < 3 holds, while "%4" falls
    // through and is copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int hi = pkg::HexValue(s[i + 1]);
      int lo = pkg::HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        // Skips the "+" handling below, so an escaped "%2B" stays a plus even when plus_as_blank
        // is set.
        continue;
      }
    }
    out.push_back(plus_as_blank && c == '+' ? ' ' : c);
  }
  return out;
}

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? std::string_view(*v) : std::string_view();
}

const std::string* Headers::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its position and the spelling of its name; only its value changes.
  it->second = std::move(value);
  // Drop later fields of the same name.
  fields_.erase(std::remove_if(it + 1, fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                fields_.end());
}

// ---- Errors ----

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF", 400);
  return e;
}

const Error& ErrBodyTooLarge() {
  static const Error e("http: request body too large", 413);
  return e;
}

const Error& ErrMalformedBody() {
  static const Error e("http: malformed request body", 400);
  return e;
}

Error NewHTTPError(int status, std::string_view message) {
  if (message.empty()) message = tools::StatusText(status);
  return Error(std::string(message), status);
}

// ---- Response ----

void Response::JSON(int status, std::string_view json) {
  // Blob would ignore a late write anyway; checking here saves building the body for nothing.
  if (committed_) return;
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  Blob(status, "application/json", std::move(body));
}

void Response::Blob(int status, std::string_view content_type, std::string body) {
  if (committed_) return;
  committed_ = true;
  status_ = status;
  // An empty content_type leaves a Content-Type set earlier in place.
  if (!content_type.empty()) header_.Set("Content-Type", std::string(content_type));
  body_ = std::move(body);
}

void Response::NoContent(int status) {
  if (committed_) return;
  committed_ = true;
  status_ = status;
  body_.clear();
}

// ---- Request ----

Request::Request(Init init)
    : method_(std::move(init.method)),
      target_(std::move(init.target)),
      protocol_(std::move(init.protocol)),
      header_(std::move(init.header)),
      remote_addr_(std::move(init.remote_addr)),
      remote_port_(init.remote_port),
      context_(std::move(init.context)),
      content_length_(init.content_length),
      body_(init.body),
      body_done_(init.body == nullptr || init.content_length == 0) {
  // Views into target_, not into init.target, which has been moved from. They stay valid because a
  // Request can be neither copied nor moved.
  std::string_view t = target_;
  // Absolute form ("http://host/path?q"): keep the path and query.
  if (!t.empty() && t.front() != '/') {
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  size_t q = t.find('?');
  if (q == std::string_view::npos) {
    raw_path_ = t;
  } else {
    raw_path_ = t.substr(0, q);
    raw_query_ = t.substr(q + 1);
  }
  if (raw_path_.empty() && t.data() != target_.data()) raw_path_ = "/";
}

const std::string& Request::path() const {
  if (!path_) path_ = PercentDecode(raw_path_, false);
  return *path_;
}

void Request::ParseQuery() const {
  // Filled even when the query is empty, so that QueryParams does not parse again.
  query_.emplace();
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
    // "a=1&&b&c=2=3" gives a="1", b="" and c="2=3".
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    query_->emplace_back(PercentDecode(k, true), PercentDecode(v, true));
  }
}

const std::vector<std::pair<std::string, std::string>>& Request::QueryParams() const {
  if (!query_) ParseQuery();
  return *query_;
}

std::optional<std::string_view> Request::QueryParam(std::string_view name) const {
  for (const auto& [k, v] : QueryParams()) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::QueryValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : QueryParams()) {
    if (k == name) out.emplace_back(v);
  }
  return out;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.name == name) return p.value;
  }
  return {};
}

void Request::SetRoute(std::string route, std::vector<httpserver::Param> params,
                       std::string allowed) {
  route_ = std::move(route);
  params_ = std::move(params);
  allowed_ = std::move(allowed);
}

Result<size_t> Request::ReadBody(std::span<char> dst) {
  // body_done_ starts out true for a null body_, so this test also guards the dereference below.
  // An empty dst returns 0 without marking the body as ended.
  if (body_done_ || dst.empty()) return size_t{0};
  auto n = body_->Read(dst);
  // An error leaves body_done_ unset, so a later call asks the source again.
  if (n && *n == 0) body_done_ = true;
  return n;
}

Result<std::string> Request::ReadAll(size_t limit) {
  if (content_length_ > 0 && static_cast<uint64_t>(content_length_) > limit) {
    return Fail(ErrBodyTooLarge());
  }
  if (!body_done_ && body_ != nullptr) {
    if (auto whole = body_->TakeAll()) {
      // Set before the size check, because the source has already given its bytes away, even if
      // they turn out too many.
      body_done_ = true;
      if (whole->size() > limit) return Fail(ErrBodyTooLarge());
      return std::move(*whole);
    }
  }
  // Reads straight into the result; one byte past the limit tells "too large".
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  size_t used = 0;
  // The spare byte lets a body of the declared length end without growing the buffer: with 100
  // declared, 101 are allotted and the last read still has room to return 0.
  size_t want = content_length_ > 0 ? static_cast<size_t>(content_length_) + 1 : 16384;
  for (;;) {
    // Growing a full buffer first keeps the span non-empty; otherwise ReadBody's 0 would look like
    // the end of the body. With no declared length and a large limit, sizes run 16384, 32768,
    // 65536. With limit 10 the cap is 11: ten bytes pass, an eleventh fills the buffer and fails
    // here.
    if (used == out.size()) {
      if (used >= cap) return Fail(ErrBodyTooLarge());
      size_t grow = used == 0 ? want : used;
      out.resize(std::min(cap, used + grow));
    }
    auto n = ReadBody(std::span<char>(out.data() + used, out.size() - used));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  if (used > limit) return Fail(ErrBodyTooLarge());
  out.resize(used);
  return out;
}

}  // namespace pkg::api::httpserver
