// CORS, the client address rule and the request logger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "pkg/api/http/chain/cors.h"
#include "pkg/api/http/chain/new_server.h"
#include "pkg/api/http/chain/request_logger.h"
#include "pkg/core/request_values.h"
#include "pkg/core/uuid.h"
#include "pkg/logger/testing/captured_log.h"

namespace pkg::api::httpserver {
namespace {

using pkg::logger::testing::CapturedLog;

// Fields are added one by one, so a repeated name is passed on as repeated. The content length in
// Init is not set here, even when the fields include Content-Length; tests that depend on it build
// the Request themselves. The default remote address is the one the ClientIP test expects when no
// header names a client.
std::unique_ptr<Request> MakeRequest(std::string method, std::string target,
                                     std::vector<std::pair<std::string, std::string>> fields = {},
                                     std::string remote = "10.9.8.7") {
  Request::Init init;
  init.method = std::move(method);
  init.target = std::move(target);
  for (auto& [k, v] : fields) init.header.Add(k, v);
  init.remote_addr = std::move(remote);
  return std::make_unique<Request>(std::move(init));
}

TEST(CORSTest, WildcardMatch) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // The rows fix three rules: "*" matches any run of characters, dots and the empty run included;
  // "?" matches exactly one character, counted as UTF-8 rather than bytes; and the pattern must
  // cover the whole text, so a trailing ".evil" fails.
  const Case cases[] = {
      {"https://*.example", "https://a.example", true},
      {"https://*.example", "https://a.b.example", true},
      {"https://*.example", "https://.example", true},
      {"https://*.example", "http://a.example", false},
      {"https://*.example", "https://a.example.evil", false},
      {"https://?.example", "https://a.example", true},
      {"https://?.example", "https://ab.example", false},
      {"https://?.example", "https://\xc3\xa9.example", true},  // one character, two bytes
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"https://app.example:*", "https://app.example:8443", true},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(CORSTest, AllowOrigin) {
  using List = std::vector<std::string>;
  // The expected value is what goes into Access-Control-Allow-Origin; nullopt means the origin is
  // refused. An empty list behaves like "*".
  struct Case {
    List list;
    std::string origin;
    std::optional<std::string> want;
  };
  const std::string long_origin = "https://" + std::string(250, 'a') + ".example";
  const Case cases[] = {
      {{}, "https://x.example", "*"},
      {{"*"}, "https://x.example", "*"},
      {{"https://x.example"}, "https://x.example", "https://x.example"},
      {{"https://x.example"}, "https://y.example", std::nullopt},
      {{"https://*.example"}, "https://a.example", "https://a.example"},
      // Scanned in order: an exact entry answers before "*".
      {{"https://x.example", "*"}, "https://x.example", "https://x.example"},
      {{"https://y.example", "*"}, "https://x.example", "*"},
      // Patterns need "://" in the origin and at most 261 characters.
      {{"*example"}, "null.example", std::nullopt},
      {{"https://*.example"}, long_origin, std::nullopt},
      {{"https://*.example"}, "null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowOrigin(c.list, c.origin), c.want) << c.origin;
  }
}

// The CORS middleware around a handler that answers 200 "next".
struct CORSRun {
  int status;
  // Tells a request passed on to the inner handler from one that the middleware answered itself.
  bool reached;
  // A copy, so it stays usable after the request that produced it is gone.
  Headers header;
};

// Sends one request through a freshly built middleware. The allowed argument stands for the
// route's method list, which a preflight returns in the Allow header.
CORSRun RunCORS(const std::vector<std::string>& origins, std::string method,
                std::vector<std::pair<std::string, std::string>> fields, std::string allowed = {}) {
  CORSConfig cfg;
  cfg.allow_origins = origins;
  cfg.allow_methods = kCORSAllowMethods;
  cfg.allow_headers = kCORSAllowHeaders;
  cfg.expose_headers = {"Access-Control-Allow-Headers", "Content-Type", "Content-Length",
                        "Location", "ETag"};
  bool reached = false;
  // The lambda refers to the local flag, so h must not outlive this function.
  Handler h = CORS(cfg)([&](Request& r) {
    reached = true;
    r.response().Blob(200, "", "next");
    return Ok();
  });
  auto r = MakeRequest(method, "/ping", fields);
  // The route has to be set before the call, because the middleware takes the Allow value from it.
  r->SetRoute("/ping", {}, allowed);
  // Holds for refused origins too: a refusal is not an error, it shows only in the headers that
  // are left out.
  EXPECT_TRUE(h(*r));
  return {r->response().status(), reached, r->response().header()};
}

// A preflight is answered with 204 by the middleware and never reaches the handler.
TEST(CORSTest, PreflightWithPatternOrigin) {
  auto run = RunCORS({"https://*.example"}, "OPTIONS",
                     {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}},
                     "OPTIONS, GET");
  EXPECT_EQ(run.status, 204);
  EXPECT_FALSE(run.reached);
  // The request's own origin is returned, not the pattern that matched it.
  EXPECT_EQ(run.header.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(run.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(run.header.Get("Access-Control-Allow-Methods"),
            "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  // Only the start and the end of the list are compared, so headers in the middle can change
  // without breaking this test.
  EXPECT_TRUE(run.header.Get("Access-Control-Allow-Headers")
                  .starts_with("Origin,Content-Type,Accept,Authorization,vx-browser-type,"));
  EXPECT_TRUE(run.header.Get("Access-Control-Allow-Headers").ends_with(",sec-ch-ua-platform"));
  // RunCORS sets no maximum age, and then the header is left out.
  EXPECT_FALSE(run.header.Has("Access-Control-Max-Age"));
  // The configuration does list exposed headers, but they belong on the response to the actual
  // request, not on the preflight.
  EXPECT_FALSE(run.header.Has("Access-Control-Expose-Headers"));
  EXPECT_EQ(run.header.Get("Allow"), "OPTIONS, GET");
  // Three separate Vary fields, in this order, since a preflight answer depends on each of these
  // request headers.
  EXPECT_EQ(run.header.Values("Vary"),
            (std::vector<std::string_view>{"Origin", "Access-Control-Request-Method",
                                           "Access-Control-Request-Headers"}));
}

TEST(CORSTest, OtherCases) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    bool reached;
    std::string allow_origin;  // "" for none
    // Whether the exposed header list is expected; in these rows that goes with an allowed origin
    // on a request that is not a preflight.
    bool expose;
  };
  // A refused simple request still runs the handler and returns 200: withholding the response from
  // the page is left to the browser, which sees no allow header. A preflight stops at 204 whether
  // or not the origin is accepted.
  const Case cases[] = {
      {"simple, empty list", {}, "GET", {{"Origin", "https://x.example"}}, 200, true, "*", true},
      {"simple, no origin", {"https://x.example"}, "GET", {}, 200, true, "", false},
      {"simple, refused",
       {"https://x.example"},
       "GET",
       {{"Origin", "https://y.example"}},
       200,
       true,
       "",
       false},
      {"preflight, no origin", {}, "OPTIONS", {}, 204, false, "", false},
      {"preflight, refused",
       {"https://x.example"},
       "OPTIONS",
       {{"Origin", "https://y.example"}},
       204,
       false,
       "",
       false},
      {"simple, exact",
       {"https://x.example"},
       "POST",
       {{"Origin", "https://x.example"}},
       200,
       true,
       "https://x.example",
       true},
  };
  for (const Case& c : cases) {
    auto run = RunCORS(c.origins, c.method, c.fields);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.reached, c.reached) << c.name;
    EXPECT_EQ(run.header.Get("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    // Credentials are announced exactly when an origin is, which includes the "*" answer for an
    // empty list.
    EXPECT_EQ(run.header.Has("Access-Control-Allow-Credentials"), !c.allow_origin.empty())
        << c.name;
    // Get gives an empty string for an absent header, so the rows without exposure compare with
    // "".
    EXPECT_EQ(
        run.header.Get("Access-Control-Expose-Headers"),
        c.expose ? "Access-Control-Allow-Headers,Content-Type,Content-Length,Location,ETag" : "")
        << c.name;
    // Only the first value is compared, because preflights add more. Vary names Origin even when
    // the request has none or it is refused, so a cache keeps the answers apart.
    EXPECT_EQ(run.header.Values("Vary").front(), "Origin") << c.name;
  }
}

TEST(RequestLoggerTest, ClientIP) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields fields;
    std::string want;
  };
  // X-Forwarded-For goes before X-Real-Ip, and the connection's address is the last resort. From a
  // list the first entry is taken, without surrounding blanks and brackets. A value without a
  // comma keeps its blanks, and one that starts with a comma comes back whole.
  const Case cases[] = {
      {{}, "10.9.8.7"},
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
      {{{"X-Forwarded-For", " [2001:db8::1] , 10.0.0.2"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", " 10.0.0.1 "}}, " 10.0.0.1 "},
      {{{"X-Forwarded-For", ",10.0.0.1"}}, ",10.0.0.1"},
      {{{"X-Real-Ip", "[::1]"}}, "::1"},
      {{{"X-Real-Ip", "10.1.1.1"}, {"X-Forwarded-For", "10.2.2.2"}}, "10.2.2.2"},
  };
  for (const Case& c : cases) {
    auto r = MakeRequest("GET", "/", c.fields);
    EXPECT_EQ(ClientIP(*r), c.want);
  }
}

TEST(RequestLoggerTest, RedactTarget) {
  struct Case {
    std::string in, out;
  };
  // Just the value is replaced; the name keeps its spelling and escapes. Names are compared after
  // decoding: %6F is "o", so accessT%6Fken counts as accessToken. A name without "=" has no value
  // to hide, and "tok" does not contain "token".
  const Case cases[] = {
      {"/ping", "/ping"},
      {"/x?accessToken=secret", "/x?accessToken=REDACTED"},
      {"/x?a=1&accessToken=secret&b=2", "/x?a=1&accessToken=REDACTED&b=2"},
      {"/x?accessT%6Fken=secret", "/x?accessT%6Fken=REDACTED"},
      // Any name holding "token" in any letter case: a valid token sent under
      // a name the service does not accept must not reach the log either.
      {"/x?accesstoken=secret&accessToken", "/x?accesstoken=REDACTED&accessToken"},
      {"/x?ACCESSTOKEN=s&accessToken[]=s&my_Token_2=s&tok=kept",
       "/x?ACCESSTOKEN=REDACTED&accessToken[]=REDACTED&my_Token_2=REDACTED&tok=kept"},
      {"/x?access%54oken=s&a+token=s", "/x?access%54oken=REDACTED&a+token=REDACTED"},
      {"/x?accessToken=a&accessToken=b", "/x?accessToken=REDACTED&accessToken=REDACTED"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactTarget(c.in), c.out);
}

// The request logger's settings in these tests: at `level`, with the request
// ID in the field `id_field`.
logger::Config RequestLogConfig(std::string level = "info", std::string id_field = "X-Request-Id") {
  logger::Config cfg;
  cfg.NodeID = "node";
  cfg.ServiceName = "svc";
  cfg.ServiceVersion = "1.0";
  cfg.Level = std::move(level);
  // The key lists compared below are exact and contain no caller member.
  cfg.DisableCaller = true;
  // This one name is used as the key in the log line and as the header name, and in lower case as
  // the metadata key.
  cfg.RequestIDFieldName = std::move(id_field);
  return cfg;
}

// Top-level keys of a JSON line in order, repeated keys included.
std::vector<std::string> Keys(const std::string& line) {
  // The raw text is scanned instead of parsed because a parsed object holds a repeated key once,
  // and these lines carry "service" and "version" twice. For {"a":{"b":1},"c":"d"} the result is
  // a, c: b sits at depth 2, and "d" is not followed by a colon.
  std::vector<std::string> keys;
  int depth = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Brackets inside strings do not disturb the depth, since each string is skipped as a whole
    // further down.
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != '"') continue;
    size_t j = i + 1;
    std::string text;
    // Runs to the closing quote without a length check, so the line must be well-formed JSON.
    while (line[j] != '"') {
      // Copies the backslash here and the escaped character in the next statement, so an escaped
      // quote does not end the string. Keys therefore keep their escapes.
      if (line[j] == '\\') text.push_back(line[j++]);
      text.push_back(line[j++]);
    }
    // A key is a string at the top level with a colon directly after it; a blank before the colon
    // would hide it.
    if (depth == 1 && line[j + 1] == ':') keys.push_back(text);
    // Continues from the closing quote, which the loop's increment then steps over. Otherwise it
    // would be taken for the start of another string.
    i = j;
  }
  return keys;
}

// Without an ID from the client the logger makes a UUID, and the same value must appear in the
// request header, the response header, the context, the outgoing call metadata and both log lines.
TEST(RequestLoggerTest, GeneratedRequestID) {
  CapturedLog cap(RequestLogConfig());
  Metadata seen_md;
  std::string seen_id;
  Handler h = RequestLogger(cap.logger())([&](Request& r) {
    // Captured inside the handler, where the context prepared by the logger is in force.
    seen_md = OutgoingMetadata(r.context());
    seen_id = *r.context().Value(kRequestID);
    r.response().JSON(201, "{}");
    return Ok();
  });
  // The escaped blank shows which form is logged: the logger name has the decoded path "/v2/a b",
  // while uri keeps "/v2/a%20b" and hides the token.
  auto r = MakeRequest(
      "POST", "/v2/a%20b?accessToken=secret&x=1",
      {{"User-Agent", "ua/1"}, {"Content-Length", "10"}, {"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}});
  ASSERT_TRUE(h(*r));

  const std::string id(r->response().header().Get("X-Request-Id"));
  ASSERT_TRUE(Uuid::Parse(id).has_value()) << id;
  EXPECT_EQ(r->header().Get("X-Request-Id"), id);
  EXPECT_EQ(seen_id, id);
  // Exactly one pair, with a lower-case key, as gRPC requires of metadata keys.
  EXPECT_EQ(seen_md, (Metadata{{"x-request-id", id}}));

  auto lines = cap.Entries();
  // The parsed entries serve for values, the raw lines for key order and repeats.
  auto raw = cap.Lines();
  // Stops the test here if a line is missing, because the checks below index both.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Keys(raw[0]),
            (std::vector<std::string>{"level", "timestamp", "logger", "msg", "node_id", "service",
                                      "version", "X-Request-Id", "method", "protocol",
                                      "http.service", "remote_ip", "user_agent", "request_len",
                                      "latency_ms", "service", "version"}));
  EXPECT_EQ(lines[0]["msg"], "started call");
  EXPECT_EQ(lines[0]["logger"], "/v2/a b");
  EXPECT_EQ(lines[0]["X-Request-Id"].as_string(), id);
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["protocol"], "http");
  EXPECT_EQ(lines[0]["http.service"], "svc");
  EXPECT_EQ(lines[0]["remote_ip"], "1.2.3.4");
  EXPECT_EQ(lines[0]["user_agent"], "ua/1");
  // No time has been measured when the call starts, so the first line reports zero.
  EXPECT_EQ(lines[0]["latency_ms"], 0);

  EXPECT_EQ(Keys(raw[1]), (std::vector<std::string>{"level",
                                                    "timestamp",
                                                    "logger",
                                                    "msg",
                                                    "node_id",
                                                    "service",
                                                    "version",
                                                    "X-Request-Id",
                                                    "method",
                                                    "protocol",
                                                    "http.service",
                                                    "request_headers",
                                                    "request_form_values",
                                                    "remote_ip",
                                                    "user_agent",
                                                    "content_len",
                                                    "response_size",
                                                    "uri",
                                                    "status",
                                                    "latency_ms",
                                                    "service",
                                                    "version"}));
  EXPECT_EQ(lines[1]["msg"], "finished call");
  EXPECT_EQ(lines[1]["X-Request-Id"].as_string(), id);
  // The request did carry headers and a query, yet both members are logged as empty maps, so their
  // contents do not appear here.
  EXPECT_EQ(lines[1]["request_headers"], "map[]");
  EXPECT_EQ(lines[1]["request_form_values"], "map[]");
  // A string, because it repeats the Content-Length header field as sent, unlike the numeric
  // request_len of the first line.
  EXPECT_EQ(lines[1]["content_len"], "10");
  // One more than the two characters of "{}" that the handler passed to JSON.
  EXPECT_EQ(lines[1]["response_size"], 3);
  EXPECT_EQ(lines[1]["uri"], "/v2/a%20b?accessToken=REDACTED&x=1");
  EXPECT_EQ(lines[1]["status"], 201);
}

TEST(RequestLoggerTest, StatusAndLengths) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    // Set apart from the Content-Length field, because the two are logged separately: this number
    // as request_len, the field's text as content_len. For a chunked body they are -1 and "".
    int64_t content_length;
    Handler handler;
    int64_t request_len;
    std::string content_len;
    int status;
  };
  // The status comes from the response if the handler succeeds, 200 when it sets none. On failure
  // it comes from the error, 404 in one row, or is 500 when the error has none.
  const Case cases[] = {
      {"client id, no body",
       {{"X-Request-Id", "given"}},
       0,
       [](Request&) { return Ok(); },
       0,
       "",
       200},
      {"declared body",
       {{"Content-Length", "10"}},
       10,
       [](Request& r) {
         r.response().NoContent(204);
         return Ok();
       },
       10,
       "10",
       204},
      {"chunked",
       {{"Transfer-Encoding", "chunked"}},
       -1,
       [](Request&) { return Fail(Error("gone", 404)); },
       -1,
       "",
       404},
      {"error without status", {}, 0, [](Request&) { return Fail(Error("x")); }, 0, "", 500},
  };
  for (const Case& c : cases) {
    CapturedLog cap(RequestLogConfig());
    Handler h = RequestLogger(cap.logger())(c.handler);
    // Built by hand because MakeRequest cannot set the content length.
    Request::Init init;
    init.method = "POST";
    init.target = "/p";
    for (auto& [k, v] : c.fields) init.header.Add(k, v);
    init.content_length = c.content_length;
    Request r(std::move(init));
    (void)h(r);
    auto lines = cap.Entries();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0]["request_len"], c.request_len) << c.name;
    EXPECT_EQ(lines[1]["content_len"].as_string(), c.content_len) << c.name;
    EXPECT_EQ(lines[1]["status"], c.status) << c.name;
    // The row is chosen by its name, so renaming it would silently skip these checks.
    if (c.name.starts_with("client id")) {
      EXPECT_EQ(lines[0]["X-Request-Id"], "given");
      EXPECT_EQ(lines[1]["X-Request-Id"], "given");
      EXPECT_FALSE(r.response().header().Has("X-Request-Id")) << "a client's ID is not echoed";
    }
  }
}

// Call metadata takes an ID of printable ASCII up to 256 bytes. Any other is replaced there by a
// new UUID, while the log keeps the client's own ID and adds the replacement as grpc_request_id.
TEST(RequestLoggerTest, RequestIDsThatCallMetadataCannotCarryAreReplacedThere) {
  const struct {
    const char* name;
    std::string id;
    // True when the client's ID is expected in the metadata unchanged. The 256 and 257 byte rows
    // stand on either side of the length limit.
    bool carried;
  } cases[] = {
      {"plain", "req-42_a.b", true},
      {"blanks inside", "a b c", true},
      {"256 bytes", std::string(256, 'x'), true},
      {"257 bytes", std::string(257, 'x'), false},
      {"10 KB", std::string(10240, 'y'), false},
      {"tab", "a\tb", false},
      {"non-ASCII", "caf\xc3\xa9", false},
      {"DEL", "a\x7f", false},
  };
  for (const auto& c : cases) {
    CapturedLog cap(RequestLogConfig());
    Metadata seen_md;
    Handler h = RequestLogger(cap.logger())([&](Request& r) {
      seen_md = OutgoingMetadata(r.context());
      return Ok();
    });
    auto r = MakeRequest("GET", "/p", {{"X-Request-Id", c.id}});
    ASSERT_TRUE(h(*r)) << c.name;
    // Has to hold before the first pair is read below.
    ASSERT_EQ(seen_md.size(), 1u) << c.name;
    EXPECT_EQ(seen_md[0].first, "x-request-id") << c.name;
    auto lines = cap.Entries();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    for (const auto& line : lines) {
      EXPECT_EQ(line.at("X-Request-Id").as_string(), c.id)
          << c.name << ": the client's ID is logged";
    }
    if (c.carried) {
      EXPECT_EQ(seen_md[0].second, c.id) << c.name;
      EXPECT_FALSE(lines[0].contains("grpc_request_id")) << c.name;
    } else {
      EXPECT_TRUE(Uuid::Parse(seen_md[0].second).has_value())
          << c.name << ": " << seen_md[0].second;
      // Both lines carry the same replacement, so an ID seen in a called service can be traced
      // back to the client's ID.
      for (const auto& line : lines) {
        EXPECT_EQ(line.at("grpc_request_id").as_string(), seen_md[0].second) << c.name;
      }
    }
  }

  // Without a field name (or one that cannot be a metadata key) calls carry
  // no ID, and nothing fails.
  for (const char* field : {"", "X Request Id"}) {
    CapturedLog cap(RequestLogConfig("info", field));
    // Starts with a pair in it, so an empty result proves that the handler ran and replaced it.
    Metadata seen_md{{"stale", "x"}};
    Handler h = RequestLogger(cap.logger())([&](Request& r) {
      seen_md = OutgoingMetadata(r.context());
      return Ok();
    });
    auto r = MakeRequest("GET", "/p");
    ASSERT_TRUE(h(*r)) << '"' << field << '"';
    EXPECT_TRUE(seen_md.empty()) << '"' << field << '"';
    // The call is still logged at its start and its end.
    EXPECT_EQ(cap.Entries().size(), 2u);
  }
}

TEST(RequestLoggerTest, AboveInfoNothingIsWritten) {
  // Both lines are written at info level, so a logger set to warn drops them.
  CapturedLog cap(RequestLogConfig("warn"));
  Handler h = RequestLogger(cap.logger())([](Request&) { return Ok(); });
  auto r = MakeRequest("GET", "/");
  ASSERT_TRUE(h(*r));
  EXPECT_TRUE(cap.Entries().empty());
  // The ID is still made and returned, since that does not depend on the log level.
  EXPECT_TRUE(r->response().header().Has("X-Request-Id"));
}

}  // namespace
}  // namespace pkg::api::httpserver
