// Error values of the whole service.
//
// An Error carries the text that callers see and classify by, an optional HTTP
// status (0 when none), and the error it wraps. Wrapping keeps the chain so that
// Is() can find a shared sentinel ("not found") inside a wrapped error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pkg {

class Error {
 public:
  explicit Error(std::string text, int status = 0);

  // "prefix" + cause text; the cause stays reachable through Is().
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error with its own text that still wraps `cause` (status taken from it).
  static Error WithCause(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }
  // HTTP status carried by the error, 0 when it carries none.
  int Status() const { return node_->status; }
  // True when this error is `sentinel` or wraps it (identity, not text).
  bool Is(const Error& sentinel) const;
  // True when the text contains `part`; callers classify failures by text.
  bool Contains(std::string_view part) const { return node_->text.find(part) != std::string::npos; }

 private:
  struct Node {
    std::string text;
    int status;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text, int status = 0) {
  return std::unexpected<Error>(Error(std::move(text), status));
}
inline Status Ok() { return {}; }

}  // namespace pkg
