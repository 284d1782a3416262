/*
 * Builds immutable error nodes whose shared cause pointers form a chain, so a wrapper refers to
 * its cause's node instead of duplicating it.
 */
#include "pkg/core/error.h"

namespace pkg {

Error::Error(std::string text, int status)
    : node_(std::make_shared<const Node>(Node{std::move(text), status, nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + cause.Text().size());
  text.append(prefix).append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.Status(), cause.node_}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.Status(), cause.node_}));
}

bool Error::Is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Copies of an Error share one node, so a copied sentinel still matches.
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

}  // namespace pkg
