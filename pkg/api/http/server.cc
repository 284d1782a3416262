/*
 * Routes are wrapped in two stages: group middleware goes on when a route is added, Use middleware
 * once in Build(). Handle() drives a request: it makes sure Build() has run, sends the request
 * through the Pre chain into RouteAndRun(), which picks the matched route or a fallback, and then
 * turns a leftover error or a missing answer into a response. Routes and middleware have to be
 * registered before the first Handle(): a route added later would miss the Use middleware.
 */
#include "pkg/api/http/server.h"

#include <ranges>

#include "pkg/core/json_writer.h"

namespace pkg::api::httpserver {

namespace {

// Applies the last middleware first, so the first one ends up outermost: {a, b} around h gives
// a(b(h)). An empty chain returns h unchanged.
Handler Wrap(const std::vector<Middleware>& chain, Handler h) {
  for (const Middleware& m : std::views::reverse(chain)) h = m(std::move(h));
  return h;
}

Status NotFoundHandler(Request&) { return Fail(ErrNotFound()); }

Status MethodNotAllowedHandler(Request& r) {
  // Set here because AnswerError() later sees only the error and adds no Allow header itself.
  r.response().header().Set("Allow", r.allowed_methods());
  return Fail(ErrMethodNotAllowed());
}

}  // namespace

const Error& ErrNotFound() {
  static const Error e("Not Found", 404);
  return e;
}

const Error& ErrMethodNotAllowed() {
  static const Error e("Method Not Allowed", 405);
  return e;
}

// ---- Group ----

Group::Group(Server* server, std::string prefix, std::vector<Middleware> middleware)
    : server_(server), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

void Group::Add(std::string_view method, std::string_view path, Handler handler,
                BodyLimiter body_limit) {
  server_->Add(method, prefix_ + std::string(path), Wrap(middleware_, std::move(handler)),
               std::move(body_limit));
}

// ---- Server ----

Server::Server() = default;
Server::~Server() = default;

void Server::Pre(Middleware m) { pre_.push_back(std::move(m)); }
void Server::Use(Middleware m) { use_.push_back(std::move(m)); }

void Server::Add(std::string_view method, std::string_view pattern, Handler handler,
                 BodyLimiter body_limit) {
  mux_.Add(method, pattern, std::move(handler)).body_limit = std::move(body_limit);
}

BodyLimit Server::BodyLimitOf(std::string_view method, std::string_view target) const {
  Request::Init init;
  init.method = std::string(method);
  init.target = std::string(target);
  // A request without a body, built only so that the target is split into the same raw path that
  // RouteAndRun() looks up.
  const Request head(std::move(init));
  const Mux::Match m = mux_.Find(head.method(), head.raw_path());
  if (m.route == nullptr || !m.route->body_limit) return {};
  return m.route->body_limit(m.params);
}

void Server::RouteNotFound(std::string_view path, Handler handler) {
  mux_.Add("", path, std::move(handler));
}

Group& Server::NewGroup(std::string_view prefix, std::vector<Middleware> middleware) {
  // The vector holds pointers, so references handed out earlier stay valid when it grows. Plain
  // new is needed because the constructor is private and std::make_unique could not call it.
  groups_.push_back(
      std::unique_ptr<Group>(new Group(this, std::string(prefix), std::move(middleware))));
  Group& g = *groups_.back();
  // The catch-all: the prefix itself and everything below it.
  Handler catch_all = Wrap(g.middleware_, NotFoundHandler);
  mux_.Add("", g.prefix_, catch_all);
  mux_.Add("", g.prefix_ + "/*", catch_all);
  return g;
}

void Server::Build() const {
  // Concurrent first requests wait here until one of them has finished building. A second pass
  // would wrap every handler twice.
  std::call_once(built_, [this] {
    for (Mux::Route* r : mux_.Routes()) r->handler = Wrap(use_, std::move(r->handler));
    not_found_ = Wrap(use_, NotFoundHandler);
    method_not_allowed_ = Wrap(use_, MethodNotAllowedHandler);
    entry_ = Wrap(pre_, [this](Request& r) { return RouteAndRun(r); });
  });
}

Status Server::RouteAndRun(Request& r) const {
  Mux::Match m = mux_.Find(r.method(), r.raw_path());
  if (m.route) {
    // Must precede the handler, which contains the Use and group middleware that may read the
    // route.
    r.SetRoute(m.route->pattern, std::move(m.params), std::move(m.allowed));
    return m.route->handler(r);
  }
  if (!m.allowed.empty()) {
    r.SetRoute(std::move(m.allowed_pattern), {}, std::move(m.allowed));
    return method_not_allowed_(r);
  }
  r.SetRoute({}, {}, {});
  return not_found_(r);
}

void Server::AnswerError(Request& r, const Error& e) {
  // An answer already written wins: a handler that sends 201 and then fails with 400 stays a 201.
  if (r.response().committed()) return;
  int status = e.Status();
  std::string_view message = e.Text();
  // Without a status the error's own text is withheld from the client and replaced by the generic
  // one.
  if (status == 0) {
    status = 500;
    message = "Internal Server Error";
  }
  JsonWriter w;
  w.BeginObject().Key("message").String(message).EndObject();
  r.response().JSON(status, w.str());
}

void Server::Handle(Request& r) const {
  Build();
  Status st;
  try {
    st = entry_(r);
  } catch (...) {
    // Nothing below caught it (no recovery middleware installed).
    st = Fail(Error("Internal Server Error"));
  }
  if (!st) AnswerError(r, st.error());
  if (!r.response().committed()) r.response().NoContent(200);
}

}  // namespace pkg::api::httpserver
