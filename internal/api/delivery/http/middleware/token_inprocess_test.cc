// The token middleware in-process: where FindToken looks for the token and in
// which order, the one catalogue lookup per request with the token found, and
// the 401 answer in both languages. What needs the built service (a preflight,
// the log, a client that goes away) is in token_test.cc.
#include <gtest/gtest.h>

#include "internal/api/delivery/http/middleware/token.h"
#include "internal/api/delivery/http/vexa/testing/in_process.h"

namespace middleware {
namespace {

using vexa::testing::Fields;
using vexa::testing::InProcessService;

const std::string kUnauthorizedRu = "{\"code\":401,\"message\":\"Вы не авторизованы\"}\n";
const std::string kUnauthorizedEn = "{\"code\":401,\"message\":\"Unauthorized\"}\n";
const std::string kNotFound = "{\"message\":\"Not Found\"}\n";

// The order of the token sources, each row sent as a request to an unknown
// path of a token group: the token FindToken takes, the one lookup the
// middleware makes with it, and its answer (401, or the request passed on to
// the routes, which answer 404).
TEST(TokenInProcessTest, TokenSourcesInOrder) {
  const std::string good = InProcessService::kToken;
  struct Case {
    std::string name;
    std::string target;
    Fields fields;
    std::string sent;  // the token the catalogue receives
    int status;
  } cases[] = {
      {"bearer with blanks", "/v2/none", {{"Authorization", "Bearer  " + good + " "}}, good, 404},
      {"bearer glued", "/v2/none", {{"Authorization", "Bearer" + good}}, good, 404},
      {"lower-case bearer kept",
       "/v2/none",
       {{"Authorization", "bearer " + good}},
       "bearer " + good,
       401},
      {"bearer only, then header",
       "/v2/none",
       {{"Authorization", "Bearer"}, {"accessToken", good}},
       good,
       404},
      {"header name in any case", "/v1/none", {{"ACCESSTOKEN", good}}, good, 404},
      {"header unchanged", "/v2/none", {{"accessToken", "a b"}}, "a b", 401},
      {"header before query", "/v2/none?accessToken=other", {{"accessToken", good}}, good, 404},
      {"query last", "/v2/none?accessToken=" + good, {{"Authorization", "Bearer "}}, good, 404},
      {"query name exact", "/v2/none?accesstoken=" + good, {}, "", 401},
      {"no token at all", "/v2/uppy/s3/multipart", {}, "", 401},
  };
  InProcessService s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkg::api::httpserver::Request::Init init;
    init.method = "GET";
    init.target = c.target;
    for (const auto& [k, v] : c.fields) init.header.Add(k, v);
    pkg::api::httpserver::Request request(std::move(init));
    EXPECT_EQ(FindToken(request), c.sent);

    const size_t before = s.looked_up.size();
    auto r = s.Do("GET", c.target, c.fields, "", "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 401 ? kUnauthorizedRu : kNotFound);
    ASSERT_EQ(s.looked_up.size(), before + 1) << "one catalogue call per request";
    EXPECT_EQ(s.looked_up.back(), c.sent);
  }
}

// English for exactly "en-EN", Russian for anything else.
TEST(TokenInProcessTest, RefusalLanguage) {
  struct Case {
    std::string language;
    std::string body;
  } cases[] = {
      {"en-EN", kUnauthorizedEn},
      {"en-US", kUnauthorizedRu},
      {"EN-EN", kUnauthorizedRu},
      {"", kUnauthorizedRu},
  };
  InProcessService s;
  for (const auto& c : cases) {
    Fields fields;
    if (!c.language.empty()) fields.emplace_back("Accept-Language", c.language);
    auto r = s.Do("POST", "/v2/uppy/sign-s3", fields, "{}", "wrong");
    EXPECT_EQ(r.status, 401) << c.language;
    EXPECT_EQ(r.body, c.body) << c.language;
  }
}

}  // namespace
}  // namespace middleware
