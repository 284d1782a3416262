// Form values of a request: the query string and a URL-encoded or multipart
// form body, read with limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/http/multipart.h"
#include "pkg/api/http/request.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

struct FormLimits {
  // A URL-encoded body, and the non-file fields of a multipart body together.
  size_t max_value_bytes = 10 << 20;
  // File content kept in memory per file; longer files are measured (size)
  // but their content is dropped (complete = false).
  size_t max_file_bytes = 0;
  // Body bytes a multipart form may take in all; reading stops with
  // ErrMultipartTooLarge past it (a declared Content-Length past it is
  // refused before reading). 0: no bound beyond the others.
  size_t max_body_bytes = 0;
  MultipartLimits multipart;
};

struct FormFile {
  std::string field;
  std::string filename;  // as sent by the client
  Headers header;
  int64_t size = 0;     // bytes the client sent for this file
  std::string content;  // the bytes, when complete
  bool complete = false;
};

struct Form {
  std::vector<std::pair<std::string, std::string>> values;  // body values, then query values
  std::vector<FormFile> files;

  // The first value of `name`, nullopt when absent.
  std::optional<std::string_view> Value(std::string_view name) const;
  // The first file of `field`, null when none.
  const FormFile* File(std::string_view field) const;
};

// "http: no multipart boundary param in Content-Type" (400).
const Error& ErrMissingBoundary();
// "http: request Content-Type isn't multipart/form-data" (400).
const Error& ErrNotMultipart();

// Reads the body as a form when its Content-Type is
// application/x-www-form-urlencoded or multipart/form-data (other bodies are
// left unread) and adds the query parameters after the body's values.
// Fails on a body past the limits (ErrBodyTooLarge / ErrMultipartTooLarge),
// on broken multipart framing and on read errors.
Result<Form> ParseForm(Request& r, const FormLimits& limits = {});

// Like ParseForm, but the body must be multipart/form-data.
Result<Form> ParseMultipartForm(Request& r, const FormLimits& limits);

// The first value of `name` in the body's form, else in the query string;
// "" when absent. A body that cannot be read as a form counts as holding no
// values (the query string still counts).
std::string FormValue(Request& r, std::string_view name, const FormLimits& limits = {});

// Parses "a=1&b=x+y" with percent-decoding ("+" as a blank) into `out`.
void ParseURLEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace pkg::api::httpserver
