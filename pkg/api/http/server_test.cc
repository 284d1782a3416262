// Routing, request parsing, the middleware chain and the fallback answers,
// run in-process through Server::Handle.
#include "pkg/api/http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/api/http/mux.h"
#include "pkg/api/http/request.h"

namespace pkg::api::httpserver {
namespace {

// Answers with the name followed by " name=value" for each parameter, so comparing one body checks
// both which route was chosen and what it captured, as in "image channel_id=x image_type=logo".
Handler Named(std::string name) {
  return [name](Request& r) {
    std::string body = name;
    for (const auto& p : r.params()) body += " " + p.name + "=" + p.value;
    r.response().Blob(200, "text/plain", body);
    return Ok();
  };
}

std::unique_ptr<Request> MakeRequest(std::string method, std::string target, Headers header = {}) {
  Request::Init init;
  init.method = std::move(method);
  init.target = std::move(target);
  init.header = std::move(header);
  return std::make_unique<Request>(std::move(init));
}

// Exercises the mux alone, without a server or middleware. Where several patterns fit a path, a
// literal segment is preferred to a parameter, and a parameter to the "*" rest.
TEST(MuxTest, PreferenceAndParameters) {
  Mux mux;
  // This route calls the segment channelID while the next two call it channel_id. The expected
  // names in the cases therefore also show that parameters are named by the route that matched,
  // not by a neighbour sharing the segment.
  mux.Add("POST", "/v2/channels/:channelID/upload-logo", Named("logo"));
  mux.Add("POST", "/v2/channels/:channel_id/:image_type", Named("image"));
  mux.Add("DELETE", "/v2/channels/:channel_id/:image_type", Named("delete-image"));
  mux.Add("GET", "/v2/uppy/s3/multipart/:uploadId", Named("parts"));
  mux.Add("GET", "/v2/uppy/s3/multipart/:uploadId/:partNumber", Named("part"));
  mux.Add("POST", "/v2/uppy/s3/multipart/:uploadId/complete", Named("complete"));
  // These two answer every method, so a path below /v2 that is known only for other methods lands
  // here: PUT /v2/channels/x/logo gives the catch-all, not an empty match with a list of allowed
  // methods.
  mux.Add("", "/v2", Named("catch-all"));
  mux.Add("", "/v2/*", Named("catch-all"));
  mux.Add("GET", "/ping", Named("ping"));
  mux.Add("", "/", Named("root"));

  struct Case {
    std::string method, path, want, params;
  };
  const Case cases[] = {
      {"POST", "/v2/channels/x/upload-logo", "logo", "channelID=x"},
      {"POST", "/v2/channels/x/logo", "image", "channel_id=x image_type=logo"},
      // A literal without the method falls back to the parameter route.
      {"DELETE", "/v2/channels/x/upload-logo", "delete-image",
       "channel_id=x image_type=upload-logo"},
      {"GET", "/v2/uppy/s3/multipart/u1", "parts", "uploadId=u1"},
      {"GET", "/v2/uppy/s3/multipart/u1/7", "part", "uploadId=u1 partNumber=7"},
      {"POST", "/v2/uppy/s3/multipart/u1/complete", "complete", "uploadId=u1"},
      // GET of ".../complete" is a part number "complete".
      {"GET", "/v2/uppy/s3/multipart/u1/complete", "part", "uploadId=u1 partNumber=complete"},
      // Parameters are decoded; an encoded "/" stays inside its segment.
      {"GET", "/v2/uppy/s3/multipart/a%2Fb%20c", "parts", "uploadId=a/b c"},
      {"GET", "/v2/uppy/s3/multipart", "catch-all", "*=uppy/s3/multipart"},
      {"PUT", "/v2/channels/x/logo", "catch-all", "*=channels/x/logo"},
      {"GET", "/v2", "catch-all", ""},
      {"GET", "/v2/", "catch-all", "*="},
      {"GET", "/ping", "ping", ""},
      {"PATCH", "/", "root", ""},
      // An empty segment is no parameter value.
      {"GET", "/v2/uppy/s3/multipart//7", "catch-all", "*=uppy/s3/multipart//7"},
  };
  for (const Case& c : cases) {
    auto m = mux.Find(c.method, c.path);
    // Stops the test here on a miss, since the lines below dereference the route.
    ASSERT_NE(m.route, nullptr) << c.method << " " << c.path;
    auto req = MakeRequest(c.method, c.path);
    // RouteAndRun() does this for a served request. Here it is done by hand, because Named() reads
    // the parameters from the request and not from the match.
    req->SetRoute(m.route->pattern, m.params, m.allowed);
    ASSERT_TRUE(m.route->handler(*req));
    // The separating space is added only when parameters are expected, as Named() writes it in
    // front of each parameter and not after the name.
    std::string want = c.want + (c.params.empty() ? "" : " " + c.params);
    EXPECT_EQ(req->response().body(), want) << c.method << " " << c.path;
  }
}

// A miss comes in two kinds that the server tells apart by the allowed list: a path known for
// other methods fills the list and the pattern (answered 405), an unknown path leaves both empty
// (answered 404). OPTIONS is listed although no route was added for it, a GET route does not match
// HEAD, and /ping/ is a different path from /ping.
TEST(MuxTest, MethodsOfAKnownPath) {
  Mux mux;
  mux.Add("GET", "/ping", Named("ping"));
  mux.Add("GET", "/items/:id", Named("get"));
  mux.Add("DELETE", "/items/:id", Named("delete"));
  struct Case {
    std::string method, path, allowed, pattern;
  };
  const Case cases[] = {
      {"POST", "/ping", "OPTIONS, GET", "/ping"},
      {"HEAD", "/ping", "OPTIONS, GET", "/ping"},
      {"PUT", "/items/3", "OPTIONS, GET, DELETE", "/items/:id"},
      {"GET", "/nothing", "", ""},
      {"GET", "/ping/", "", ""},
  };
  for (const Case& c : cases) {
    auto m = mux.Find(c.method, c.path);
    EXPECT_EQ(m.route, nullptr) << c.path;
    // The list is compared as one string, so the order of the methods counts too.
    EXPECT_EQ(m.allowed, c.allowed) << c.method << " " << c.path;
    EXPECT_EQ(m.allowed_pattern, c.pattern) << c.method << " " << c.path;
  }
}

TEST(RequestTest, QueryHeadersAndPath) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Many", "1");
  h.Add("x-many", "2");
  // Each piece of the query stands for one parsing rule: x is repeated, y has an empty value, plus
  // and enc need decoding, flag has no "=" and bad holds an invalid escape, which is kept as
  // written.
  auto r = MakeRequest("GET", "/a%20b/c?x=1&y=&x=2&plus=a+b&enc=%2B%26%3D&flag&bad=%zz&=v", h);
  EXPECT_EQ(r->path(), "/a b/c");
  EXPECT_EQ(r->raw_path(), "/a%20b/c");
  EXPECT_EQ(r->QueryParam("x"), "1");
  EXPECT_EQ(r->QueryValues("x"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(r->QueryParam("y"), "");
  // A missing parameter gives nullopt, whereas y and flag above and below are present with an
  // empty value. Code that must tell the two apart depends on this.
  EXPECT_EQ(r->QueryParam("missing"), std::nullopt);
  EXPECT_EQ(r->QueryValue("plus"), "a b");
  EXPECT_EQ(r->QueryValue("enc"), "+&=");
  EXPECT_EQ(r->QueryParam("flag"), "");
  EXPECT_EQ(r->QueryValue("bad"), "%zz");
  EXPECT_EQ(r->QueryParam("X"), std::nullopt) << "names match exactly";
  // Header names ignore case, unlike the query names checked just above.
  EXPECT_EQ(r->header().Get("content-type"), "a");
  EXPECT_EQ(r->header().Values("X-MANY"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_FALSE(r->header().Has("Accept"));

  // A target may also be a complete URL. Scheme and host are dropped, and a URL without a path
  // gets "/".
  auto abs = MakeRequest("GET", "http://example.com/p?q=1");
  EXPECT_EQ(abs->raw_path(), "/p");
  EXPECT_EQ(abs->QueryValue("q"), "1");
  auto bare = MakeRequest("GET", "http://example.com");
  EXPECT_EQ(bare->raw_path(), "/");
}

// Both fields were added under different spellings, so Set() must match names without regard to
// case and leave a single field. Del() follows the same rule.
TEST(HeadersTest, SetReplacesEveryField) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("vary", "Accept");
  h.Set("VARY", "X");
  EXPECT_EQ(h.Values("Vary"), std::vector<std::string_view>{"X"});
  h.Del("vary");
  EXPECT_TRUE(h.empty());
}

// A body handed out in pieces of at most `piece` bytes.
class PiecesBody : public BodySource {
 public:
  PiecesBody(std::string data, size_t piece, std::optional<Error> end_error = std::nullopt)
      : data_(std::move(data)), piece_(piece), end_error_(std::move(end_error)) {}
  // Returns 0 at the end of the data, or the end error if one was given. That error comes only
  // after all data has been handed out: "abc" in pieces of 2 gives "ab", then "c", then the error.
  Result<size_t> Read(std::span<char> dst) override {
    if (pos_ == data_.size()) {
      if (end_error_) return Fail(*end_error_);
      return size_t{0};
    }
    // Limited by the room in dst, the piece size and what is left. An empty dst would also yield
    // 0, which looks like the end of the data.
    size_t n = std::min({dst.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, dst.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  std::optional<Error> end_error_;
};

TEST(RequestTest, ReadAllLimits) {
  struct Case {
    std::string name;
    size_t size;
    int64_t declared;
    size_t limit;
    bool ok;
  };
  // A declared length of -1 means that the length is not known in advance, so the limit can only
  // be noticed while reading. The last case declares 10 bytes, below its limit of 100, but
  // delivers 200: the limit must hold for the bytes that arrive, not just for the declared number.
  const Case cases[] = {
      {"fits", 100000, 100000, 100000, true},
      {"declared too large", 100001, 100001, 100000, false},
      {"chunked too large", 100001, -1, 100000, false},
      {"chunked fits", 70000, -1, 100000, true},
      {"empty chunked", 0, -1, 10, true},
      {"lies about its length", 200, 10, 100, false},
  };
  for (const Case& c : cases) {
    std::string data(c.size, 'x');
    // A repeating alphabet instead of one letter, so that misplaced pieces show. Full pieces of
    // 777 bytes (29 * 26 + 23) start at a different letter than their neighbours, so swapping two
    // of them changes the text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // The request is given only the address of this body, so it is declared first and outlives the
    // request.
    PiecesBody body(data, 777);
    Request::Init init;
    init.method = "POST";
    init.target = "/";
    init.content_length = c.declared;
    init.body = &body;
    Request r(std::move(init));
    auto got = r.ReadAll(c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, data) << c.name;
      EXPECT_TRUE(r.body_consumed());
    } else {
      EXPECT_TRUE(got.error().Is(ErrBodyTooLarge())) << c.name;
      EXPECT_EQ(got.error().Status(), 413);
    }
  }
  // The body breaks off after 3 of the 10 declared bytes. The source's own error must come
  // through, rather than a short body or a size error.
  PiecesBody broken("abc", 2, ErrUnexpectedEOF());
  Request::Init init;
  init.method = "POST";
  init.target = "/";
  init.content_length = 10;
  init.body = &broken;
  Request r(std::move(init));
  auto got = r.ReadAll(100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnexpectedEOF()));
}

// A middleware that records its name on the way in.
Middleware Trace(std::string name, std::vector<std::string>* log) {
  // The outer function runs once, when the chain is composed, and the inner one for each request.
  // Only the pointer to the log is kept, so the log must outlive the server.
  return [name, log](Handler next) -> Handler {
    return [name, log, next](Request& r) {
      // The route is still empty when Pre middleware runs, so it logs "pre", while middleware
      // behind the route matching logs "first@/ping". The entries thus show the order and also on
      // which side of the matching each one ran.
      log->push_back(name + (r.route().empty() ? "" : "@" + r.route()));
      return next(r);
    };
  };
}

TEST(ServerTest, ChainOrderAndFallbacks) {
  std::vector<std::string> log;
  Server s;
  s.Pre(Trace("pre", &log));
  s.Use(Trace("first", &log));
  s.Use(Trace("second", &log));
  s.GET("/ping", [&](Request& r) {
    log.push_back("handler");
    r.response().NoContent(204);
    return Ok();
  });
  s.GET("/fail", [](Request&) { return Fail(Error("teapot", 418)); });
  // Carries no status, so its text must not appear in the answer: the client gets the generic 500
  // message.
  s.GET("/secret", [](Request&) { return Fail(Error("db password wrong")); });
  s.GET("/both", [](Request& r) {
    r.response().JSON(201, "{}");
    return Fail(Error("after the answer", 400));
  });
  s.GET("/silent", [](Request&) { return Ok(); });
  // No recovery middleware is installed, so the exception travels up to the catch in Handle().
  s.GET("/throws", [](Request&) -> Status { throw std::runtime_error("boom"); });
  Group& g = s.NewGroup("/v2", {Trace("group", &log)});
  g.Add("POST", "/thing", Named("thing"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::vector<std::string> log;
    std::string allow;
  };
  // A 405 logs the pattern of the known path, since the route is set before the fallback runs,
  // while an unknown path logs the bare names. Both pass through the Use middleware, but "group"
  // appears only below /v2.
  const Case cases[] = {
      {"GET", "/ping", 204, "", {"pre", "first@/ping", "second@/ping", "handler"}, ""},
      {"POST",
       "/ping",
       405,
       "{\"message\":\"Method Not Allowed\"}\n",
       {"pre", "first@/ping", "second@/ping"},
       "OPTIONS, GET"},
      {"GET", "/nothing", 404, "{\"message\":\"Not Found\"}\n", {"pre", "first", "second"}, ""},
      {"GET",
       "/fail",
       418,
       "{\"message\":\"teapot\"}\n",
       {"pre", "first@/fail", "second@/fail"},
       ""},
      {"GET",
       "/secret",
       500,
       "{\"message\":\"Internal Server Error\"}\n",
       {"pre", "first@/secret", "second@/secret"},
       ""},
      {"GET", "/both", 201, "{}\n", {"pre", "first@/both", "second@/both"}, ""},
      {"GET", "/silent", 200, "", {"pre", "first@/silent", "second@/silent"}, ""},
      {"GET",
       "/throws",
       500,
       "{\"message\":\"Internal Server Error\"}\n",
       {"pre", "first@/throws", "second@/throws"},
       ""},
      {"POST",
       "/v2/thing",
       200,
       "thing",
       {"pre", "first@/v2/thing", "second@/v2/thing", "group@/v2/thing"},
       ""},
      // The group catch-all runs the group middleware, then answers 404,
      // also for a known path with another method.
      {"GET",
       "/v2/thing",
       404,
       "{\"message\":\"Not Found\"}\n",
       {"pre", "first@/v2/*", "second@/v2/*", "group@/v2/*"},
       ""},
      {"GET",
       "/v2",
       404,
       "{\"message\":\"Not Found\"}\n",
       {"pre", "first@/v2", "second@/v2", "group@/v2"},
       ""},
  };
  for (const Case& c : cases) {
    // The middleware holds a pointer to this one vector, so it is emptied in place for each case
    // instead of being replaced.
    log.clear();
    auto r = MakeRequest(c.method, c.target);
    s.Handle(*r);
    EXPECT_EQ(r->response().status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->response().body(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(log, c.log) << c.method << " " << c.target;
    EXPECT_EQ(r->response().header().Get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST(ServerTest, GroupMiddlewareCanRefuse) {
  Server s;
  // Ignores the next handler and returns Ok() with the answer already written, so the chain ends
  // here and Handle() leaves the 401 as it is.
  Middleware refuse = [](Handler) -> Handler {
    return [](Request& r) {
      r.response().JSON(401, "{\"code\":401}");
      return Ok();
    };
  };
  Group& g = s.NewGroup("/v2", {refuse});
  g.Add("POST", "/thing", Named("thing"));
  // The unknown path gets 401 as well and not 404, because the group's catch-all is wrapped by the
  // same middleware as its routes.
  for (std::string target : {"/v2/thing", "/v2/unknown"}) {
    auto r = MakeRequest("POST", target);
    s.Handle(*r);
    EXPECT_EQ(r->response().status(), 401) << target;
  }
  // Outside the group the middleware does not run.
  auto r = MakeRequest("POST", "/v3/x");
  s.Handle(*r);
  EXPECT_EQ(r->response().status(), 404);
}

}  // namespace
}  // namespace pkg::api::httpserver
