// Test support: the bodies that the tests of the upload API send and expect,
// shared by the in-process seam (in_process.h) and the tests of the built
// binary (header only).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexa::testing {

// Header fields or form values (name, value), in order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The error answer of the upload API: {"code":<code>,"message":"<message>"}.
inline std::string ErrorBody(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}\n";
}

// One file of a multipart/form-data body.
struct FilePart {
  std::string field, filename, content;
};

// A multipart/form-data body under `boundary`: the `values`, then the files
// (as application/octet-stream).
inline std::string MultipartBody(const std::string& boundary, const Fields& values,
                                 const std::vector<FilePart>& files) {
  std::string body;
  for (const auto& [k, v] : values) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
            "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field +
            "\"; filename=\"" + f.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace vexa::testing
