/*
 * Turns a request's body and query string into one Form. ParseForm picks the reader by media type
 * and hands multipart bodies to ParseMultipartForm, which checks the headers before ReadMultipart
 * streams the parts. Both append the query parameters last, so that lookups, which return the
 * first match, prefer a body value. Failures are returned as errors; FormValue alone swallows them
 * and falls back to the query string.
 */
#include "pkg/api/http/form.h"

namespace pkg::api::httpserver {

std::optional<std::string_view> Form::Value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

const FormFile* Form::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

const Error& ErrMissingBoundary() {
  static const Error e("http: no multipart boundary param in Content-Type", 400);
  return e;
}
const Error& ErrNotMultipart() {
  static const Error e("http: request Content-Type isn't multipart/form-data", 400);
  return e;
}

void ParseURLEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Advances before the empty check, so that empty pieces are passed too: "a=1&&b" gives a=1,
    // skips one empty piece, then gives b with an empty value.
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after both splits, so an encoded %26 or %3D stays inside its key or value
    // instead of acting as a separator.
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
}

namespace {

void AddQuery(const Request& r, Form& form) {
  for (const auto& kv : r.QueryParams()) form.values.push_back(kv);
}

Status ReadMultipart(Request& r, std::string_view boundary, const FormLimits& limits, Form& form) {
  size_t body_bytes = 0;
  MultipartReader reader(
      [&r, &body_bytes, &limits](std::span<char> dst) -> Result<size_t> {
        auto n = r.ReadBody(dst);
        // Counts the raw body, part headers and boundaries included, whereas the value and file
        // limits below count part contents.
        if (n && limits.max_body_bytes > 0) {
          body_bytes += *n;
          if (body_bytes > limits.max_body_bytes) return Fail(ErrMultipartTooLarge());
        }
        return n;
      },
      boundary, limits.multipart);
  size_t value_bytes = 0;
  std::string chunk(16 * 1024, '\0');
  while (true) {
    auto part = reader.NextPart();
    if (!part) return Fail(part.error());
    if (!*part) return Ok();
    MultipartPart& p = **part;
    if (p.form_name.empty()) continue;  // not a form field: skipped
    if (p.filename) {
      FormFile file;
      file.field = p.form_name;
      file.filename = *p.filename;
      file.header = std::move(p.header);
      file.complete = true;
      while (true) {
        auto n = reader.Read(chunk);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        file.size += static_cast<int64_t>(*n);
        // The first chunk that would pass the limit ends the collecting, and later ones are only
        // counted. With max_file_bytes 0 a non-empty file loses its content, while an empty file
        // stays complete.
        if (file.complete && file.content.size() + *n <= limits.max_file_bytes) {
          file.content.append(chunk.data(), *n);
        } else if (file.complete) {
          file.complete = false;
          // Swapping releases the memory, which clear() would keep reserved.
          std::string().swap(file.content);
        }
      }
      form.files.push_back(std::move(file));
      continue;
    }
    std::string value;
    while (true) {
      auto n = reader.Read(chunk);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      value_bytes += *n;
      if (value_bytes > limits.max_value_bytes) return Fail(ErrMultipartTooLarge());
      value.append(chunk.data(), *n);
    }
    form.values.emplace_back(std::move(p.form_name), std::move(value));
  }
}

}  // namespace

Result<Form> ParseMultipartForm(Request& r, const FormLimits& limits) {
  std::string_view type = r.header().Get("Content-Type");
  if (MediaType(type) != "multipart/form-data") return Fail(ErrNotMultipart());
  auto boundary = MultipartBoundary(type);
  if (!boundary) return Fail(ErrMissingBoundary());
  // The length can be -1 for a chunked body; the test for > 0 keeps that from becoming a huge
  // unsigned number. Such bodies are bounded while they are read.
  if (limits.max_body_bytes > 0 && r.content_length() > 0 &&
      static_cast<uint64_t>(r.content_length()) > limits.max_body_bytes) {
    return Fail(ErrMultipartTooLarge());
  }
  Form form;
  if (auto st = ReadMultipart(r, *boundary, limits, form); !st) return Fail(st.error());
  AddQuery(r, form);
  return form;
}

Result<Form> ParseForm(Request& r, const FormLimits& limits) {
  const std::string type = MediaType(r.header().Get("Content-Type"));
  if (type == "multipart/form-data") return ParseMultipartForm(r, limits);
  Form form;
  if (type == "application/x-www-form-urlencoded") {
    auto body = r.ReadAll(limits.max_value_bytes);
    if (!body) return Fail(body.error());
    ParseURLEncoded(*body, form.values);
  }
  AddQuery(r, form);
  return form;
}

std::string FormValue(Request& r, std::string_view name, const FormLimits& limits) {
  auto form = ParseForm(r, limits);
  if (form) return std::string(form->Value(name).value_or(""));
  return std::string(r.QueryValue(name));
}

}  // namespace pkg::api::httpserver
