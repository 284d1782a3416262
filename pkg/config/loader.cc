/*
 * Turns a YAML or JSON file into a tree of nodes, lets environment variables replace its leaves,
 * and reads typed settings out of the result by dotted path. Load does the first part in a fixed
 * order: check the extension, read the text, parse, convert with bounds, then override. The Read
 * overloads come after it; each one leaves its target alone when the key is absent or null. Values
 * that do not parse are not reported at once but gathered in failures_, so a caller reads
 * everything and then asks error() for the whole list. Keys are held in lower case and paths are
 * lowered before a lookup, so letter case never matters.
 */
#include "pkg/config/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

#include "pkg/core/strings.h"

namespace pkg::config {

namespace {

using Node = Values::Node;

// Bounds on the converted tree. An alias names a node defined before it, so
// a document can hold a cycle (a map that contains itself) or nest aliases so
// that each level doubles the values; both are refused with an error rather
// than converted without end. No real configuration comes near either bound.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxValues = 100000;

// One record is shared by a whole conversion: depth rises and falls with the recursion, while
// values only grows.
struct Limits {
  int depth = 0;
  size_t values = 0;
};

// Recurses depth first. The root enters with depth 0, so 64 nested levels pass and the 65th
// throws. Load catches the exception and drops the record, so depth need not be restored on that
// path.
Node Convert(const YAML::Node& y, Limits& limits) {
  if (limits.depth >= kMaxDepth) {
    throw std::runtime_error("values nested more than " + std::to_string(kMaxDepth) +
                             " levels deep (an alias that contains itself?)");
  }
  // Containers count as well as scalars, and an aliased value counts again each time it is
  // reached, which is what stops doubling aliases.
  if (++limits.values > kMaxValues) {
    throw std::runtime_error("more than " + std::to_string(kMaxValues) +
                             " values once aliases are expanded");
  }
  ++limits.depth;
  Node n;
  switch (y.Type()) {
    case YAML::NodeType::Scalar:
      n.kind = Node::Kind::kScalar;
      n.scalar = y.Scalar();
      break;
    case YAML::NodeType::Sequence:
      n.kind = Node::Kind::kSequence;
      for (const auto& item : y) n.items.push_back(Convert(item, limits));
      break;
    case YAML::NodeType::Map:
      n.kind = Node::Kind::kMap;
      for (const auto& kv : y) {
        // Lower case here is what lets Values::Find match, since it lowers the path it is given. A
        // key that is itself a list or map is stored under the empty name.
        std::string key = ToLower(kv.first.IsScalar() ? kv.first.Scalar() : std::string());
        Node value = Convert(kv.second, limits);
        // A later spelling of the same key (in another letter case) wins.
        bool replaced = false;
        for (auto& m : n.members) {
          if (m.first == key) {
            m.second = std::move(value);
            replaced = true;
            break;
          }
        }
        if (!replaced) n.members.emplace_back(std::move(key), std::move(value));
      }
      break;
    default: break;
  }
  --limits.depth;
  return n;
}

// Replaces every leaf whose variable is set and not empty.
void Override(Node& n, const std::string& path,
              const std::function<const char*(const char*)>& getenv) {
  // Only a map with members is descended into; a scalar, null, list or empty map is a leaf that
  // one variable replaces whole. Since the walk follows existing nodes, a variable for a key
  // absent from the file has no effect.
  if (n.kind == Node::Kind::kMap && !n.members.empty()) {
    for (auto& [key, child] : n.members) {
      Override(child, path.empty() ? key : path + "." + key, getenv);
    }
    return;
  }
  // The path listen.http.port asks for LISTEN_HTTP_PORT.
  std::string var = ToUpper(path);
  for (char& c : var) {
    if (c == '.') c = '_';
  }
  const char* value = getenv(var.c_str());
  if (value == nullptr || *value == '\0') return;
  // Starting from a fresh node drops old list items, so nothing of the former value remains beside
  // the new scalar.
  n = Node{};
  n.kind = Node::Kind::kScalar;
  n.scalar = value;
}

// The extension of `path` without its dot.
std::string_view Extension(std::string_view path) {
  std::string_view ext = FileExtension(path);
  if (!ext.empty()) ext.remove_prefix(1);
  return ext;
}

std::string SystemError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
}

// Go-style duration text: a sequence of decimal numbers with units.
std::optional<int64_t> ParseDuration(std::string_view s) {
  // Digits alone are nanoseconds: "1500" gives 1500. Otherwise each number needs a unit, so
  // "1h30m" adds 3600e9 and 1800e9 to give 5.4e12, and "-5" is refused.
  if (s.empty()) return std::nullopt;
  bool all_digits = true;
  for (char c : s) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
  if (all_digits) {
    auto whole = ParseInt<int64_t>(s);
    if (!whole) return std::nullopt;
    return *whole;
  }
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A plain "0" was handled above; this accepts "+0" and "-0", which have no unit either.
  if (s == "0") return 0;
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    double number = 0;
    auto r = std::from_chars(s.data(), s.data() + i, number);
    // The scan above lets several dots through; "1.2.3" is refused here because parsing stops
    // before the second dot.
    if (r.ec != std::errc() || r.ptr != s.data() + i) return std::nullopt;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    total += number * scale;
  }
  // The bound lies just under the largest int64_t, so the rounding below cannot overflow.
  if (total > 9.2e18) return std::nullopt;
  auto ns = static_cast<int64_t>(std::llround(total));
  return negative ? -ns : ns;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Node::Node() = default;
Node::Node(const Node&) = default;
// noexcept matters: a growing vector then moves its nodes instead of copying whole subtrees.
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

// Compares exactly, so the key must already be in lower case. A node without members finds
// nothing.
const Node* Node::Find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// Walks one dotted segment per step; a missing segment ends the walk with null. The result points
// into root_ and lives no longer than this object.
const Node* Values::Find(std::string_view path) const {
  std::string lower = ToLower(path);
  const Node* n = &root_;
  std::string_view rest = lower;
  while (n != nullptr) {
    size_t dot = rest.find('.');
    n = n->Find(rest.substr(0, dot));
    if (dot == std::string_view::npos) return n;
    rest.remove_prefix(dot + 1);
  }
  return nullptr;
}

std::vector<std::string> Values::Keys(std::string_view path) const {
  std::vector<std::string> keys;
  const Node* n = Find(path);
  if (n != nullptr && n->kind == Node::Kind::kMap) {
    for (const auto& m : n->members) keys.push_back(m.first);
  }
  return keys;
}

void Values::Fail(std::string_view path, std::string_view type, std::string_view why) {
  failures_.push_back(Sprintf("cannot parse '%s' as %s: %s", ToLower(path), type, why));
}

// Null tells the caller to keep its current value. A missing or null key gives it silently, a list
// or map also records a failure.
const Node* Values::Scalar(std::string_view path, std::string_view type) {
  const Node* n = Find(path);
  if (n == nullptr || n->kind == Node::Kind::kNull) return nullptr;
  if (n->kind != Node::Kind::kScalar) {
    Fail(path, type, "expected a single value");
    return nullptr;
  }
  return n;
}

void Values::Read(std::string_view path, std::string& out) {
  if (const Node* n = Scalar(path, "string")) out = n->scalar;
}

void Values::Read(std::string_view path, bool& out) {
  const Node* n = Scalar(path, "bool");
  if (n == nullptr) return;
  // Empty text, unlike a null value, is a setting of its own and resets the target to false; the
  // numeric and duration overloads reset to zero likewise.
  if (n->scalar.empty()) {
    out = false;
    return;
  }
  if (auto b = ParseBool(n->scalar)) {
    out = *b;
    return;
  }
  Fail(path, "bool", Sprintf("parsing %q: invalid syntax", n->scalar));
}

void Values::Read(std::string_view path, int64_t& out) {
  const Node* n = Scalar(path, "int");
  if (n == nullptr) return;
  if (n->scalar.empty()) {
    out = 0;
    return;
  }
  auto v = ParseInt<int64_t>(n->scalar);
  if (v) {
    out = *v;
    return;
  }
  Fail(path, "int",
       Sprintf("parsing %q: %s", n->scalar,
               v.error() == ParseIntError::kRange ? "value out of range" : "invalid syntax"));
}

void Values::Read(std::string_view path, uint16_t& out) {
  const Node* n = Scalar(path, "uint16");
  if (n == nullptr) return;
  if (n->scalar.empty()) {
    out = 0;
    return;
  }
  // Read as 64 bits first: "70000x" is a syntax error, "70000" out of range.
  auto v = ParseInt<uint64_t>(n->scalar);
  if (v && *v <= 0xffff) {
    out = static_cast<uint16_t>(*v);
    return;
  }
  // v.error() is consulted only when parsing failed; a parsed number above 65535 is out of range.
  Fail(
      path, "uint16",
      Sprintf("parsing %q: %s", n->scalar,
              !v && v.error() == ParseIntError::kSyntax ? "invalid syntax" : "value out of range"));
}

void Values::Read(std::string_view path, double& out) {
  const Node* n = Scalar(path, "float");
  if (n == nullptr) return;
  if (n->scalar.empty()) {
    out = 0;
    return;
  }
  double v = 0;
  auto r = std::from_chars(n->scalar.data(), n->scalar.data() + n->scalar.size(), v);
  // The whole text must be consumed, so "0.5x" fails.
  if (r.ec == std::errc() && r.ptr == n->scalar.data() + n->scalar.size()) {
    out = v;
    return;
  }
  Fail(path, "float", Sprintf("parsing %q: invalid syntax", n->scalar));
}

void Values::Read(std::string_view path, std::chrono::nanoseconds& out) {
  const Node* n = Scalar(path, "duration");
  if (n == nullptr) return;
  if (n->scalar.empty()) {
    out = std::chrono::nanoseconds(0);
    return;
  }
  if (auto ns = ParseDuration(n->scalar)) {
    out = std::chrono::nanoseconds(*ns);
    return;
  }
  Fail(path, "duration", Sprintf("invalid duration %q", n->scalar));
}

void Values::Read(std::string_view path, std::vector<std::string>& out) {
  const Node* n = Find(path);
  if (n == nullptr || n->kind == Node::Kind::kNull) return;
  // Filled on the side so that a bad item leaves the caller's list untouched.
  std::vector<std::string> items;
  if (n->kind == Node::Kind::kScalar) {
    std::string_view rest = n->scalar;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      items.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      // A trailing comma yields a last empty item: "a,b," gives "a", "b" and "". Blanks around
      // commas are kept.
      if (rest.empty()) items.emplace_back();
    }
  } else if (n->kind == Node::Kind::kSequence) {
    for (const Node& item : n->items) {
      if (item.kind != Node::Kind::kScalar && item.kind != Node::Kind::kNull) {
        Fail(path, "[]string", "expected a list of single values");
        return;
      }
      // A null item has no text and becomes an empty string.
      items.push_back(item.scalar);
    }
  } else {
    Fail(path, "[]string", "expected a list");
    return;
  }
  out = std::move(items);
}

std::optional<Error> Values::error() const {
  if (failures_.empty()) return std::nullopt;
  // One line, so that the start-up failure stays a single log line.
  std::string text;
  for (const auto& f : failures_) {
    if (!text.empty()) text.append("; ");
    text.append(f);
  }
  return Error(std::move(text));
}

Result<Values> Load(std::string_view path,
                    const std::function<const char*(const char*)>& getenv_fn) {
  if (path.empty()) return Fail(R"(Config File "config" Not Found in "[]")");
  std::string ext = ToLower(Extension(path));
  if (ext != "yaml" && ext != "yml" && ext != "json") {
    return Fail(Sprintf("Unsupported Config Type %q", Extension(path)));
  }
  auto text = ReadFile(std::string(path));
  if (!text) return Fail(text.error());
  Node root;
  try {
    YAML::Node doc = YAML::Load(*text);
    // An empty document passes and counts as a configuration without keys.
    if (doc.IsDefined() && !doc.IsNull() && !doc.IsMap()) {
      return Fail("While parsing config: the document is not a mapping of keys");
    }
    Limits limits;
    root = Convert(doc, limits);
    // Gives an empty document the kind of a map too.
    root.kind = Node::Kind::kMap;
  } catch (const std::exception& e) {
    return Fail(Sprintf("While parsing config: %s", e.what()));
  }
  auto env =
      getenv_fn ? getenv_fn : [](const char* name) -> const char* { return std::getenv(name); };
  // Starts at the children so that an empty root is never taken for a leaf with an empty variable
  // name. Overrides are plain text, checked for type only when read.
  for (auto& [key, child] : root.members) Override(child, key, env);
  return Values(std::move(root));
}

}  // namespace pkg::config
