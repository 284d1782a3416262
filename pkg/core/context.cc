/*
 * Keeps each context as a node that points to its parent and holds its own copy of the effective
 * deadline and stop token. Deriving a child adds a node and adjusts those copies before the handle
 * makes it const, so the queries here read one node without walking the chain.
 */
#include "pkg/core/context.h"

namespace pkg {

Context::Node::Node(std::shared_ptr<const Node> p, const void* k, std::any v)
    : parent(std::move(p)), key(k), value(std::move(v)) {
  if (parent) {
    deadline = parent->deadline;
    token = parent->token;
  }
}

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::WithDeadline(TimePoint deadline) const {
  auto n = std::make_shared<Node>(node_, nullptr, std::any());
  if (deadline < n->deadline) n->deadline = deadline;
  return Context(std::move(n));
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto n = std::make_shared<Node>(node_, nullptr, std::any());
  n->source.emplace();
  std::stop_token parent_token = n->token;
  n->token = n->source->get_token();
  // Carries the parent's stop down to the child's separate stop state. With a parent already
  // cancelled, the callback runs right here and the child starts out cancelled.
  if (parent_token.stop_possible()) n->link.emplace(parent_token, Forward{*n->source});
  CancelFunc cancel(*n->source);
  return {Context(std::move(n)), std::move(cancel)};
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>(node_, nullptr, std::any());
  // The parent link stays for value lookups; only the inherited copies are reset.
  n->deadline = TimePoint::max();
  n->token = std::stop_token();
  return Context(std::move(n));
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (node_->deadline == TimePoint::max()) return std::nullopt;
  return node_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (node_->deadline == TimePoint::max()) return std::nullopt;
  return node_->deadline - Clock::now();
}

bool Context::Done() const {
  return Cancelled() || (node_->deadline != TimePoint::max() && Clock::now() >= node_->deadline);
}

Error Context::Err() const {
  // Cancellation wins when the deadline has passed as well.
  if (Cancelled()) return Error(kContextCanceled);
  return Error(kDeadlineExceeded);
}

}  // namespace pkg
