// Configuration loading: one YAML file plus environment overrides.
//
// Keys are matched without regard to letter case. Every key present in the
// file may be overridden by the variable named after its full path in upper
// case with "." replaced by "_" (listen.http.port -> LISTEN_HTTP_PORT); a
// variable that is set but empty does not override, and a variable for a key
// the file lacks is never consulted. Values convert leniently: numbers from
// text, the boolean spellings 1 t T TRUE true True / 0 f F FALSE false False,
// durations such as 300ms, 5s, 1m30s or whole nanoseconds, lists from one text
// split at ",".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/format.h"

namespace pkg::config {

// The merged key tree of one file after environment overrides.
class Values {
 public:
  struct Node {
    enum class Kind { kNull, kScalar, kSequence, kMap } kind = Kind::kNull;
    std::string scalar;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;  // keys in lower case
    const Node* Find(std::string_view key) const;

    // Defined in loader.cc, where Node is complete: a member list of pairs
    // holding Node cannot be instantiated by clang inside Node itself.
    Node();
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;
    ~Node();
  };

  explicit Values(Node root) : root_(std::move(root)) {}

  // Each reader leaves `out` unchanged when the key is absent or null, and
  // records a conversion failure (reported by error()) when the value does
  // not fit. Paths are dotted key paths, any letter case.
  void Read(std::string_view path, std::string& out);
  void Read(std::string_view path, bool& out);
  void Read(std::string_view path, int64_t& out);
  void Read(std::string_view path, uint16_t& out);
  void Read(std::string_view path, double& out);
  void Read(std::string_view path, std::chrono::nanoseconds& out);
  void Read(std::string_view path, std::vector<std::string>& out);

  const Node* Find(std::string_view path) const;
  // Names of the members of the map at `path` (empty when not a map).
  std::vector<std::string> Keys(std::string_view path) const;

  // The collected conversion failures as one error, or none.
  std::optional<Error> error() const;

 private:
  const Node* Scalar(std::string_view path, std::string_view type);
  void Fail(std::string_view path, std::string_view type, std::string_view why);
  Node root_;
  std::vector<std::string> failures_;
};

// Reads `path`, applies the environment overrides (from `getenv`) and returns
// the tree. Errors carry the cause only; ParseCommonConfig adds the prefix.
Result<Values> Load(std::string_view path,
                    const std::function<const char*(const char*)>& getenv = nullptr);

// Loads `path` into `target`, any record with `void Decode(Values&)`.
// Errors: "read config, file=[<path>]: <cause>" when the file cannot be found,
// read or parsed, "unmarshal config, file=[<path>]: <cause>" when a value does
// not convert.
template <class T>
Status ParseCommonConfig(std::string_view path, T& target) {
  auto values = Load(path);
  if (!values) return Fail(Errorf("read config, file=[%s]: %w", path, values.error()));
  target.Decode(*values);
  if (auto err = values->error()) {
    return Fail(Errorf("unmarshal config, file=[%s]: %w", path, *err));
  }
  return Ok();
}

}  // namespace pkg::config
