// The built service over TLS, spoken to by the curl command over HTTP/2 and
// over HTTP/1.1: the same answers and log lines on both, several streams on
// one connection, and a stream reset in the middle of an upload.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/service_suite.h"
#include "pkg/api/http/testing/h2_client.h"
#include "pkg/api/http/testing/test_client.h"
#include "test/support/process.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using pkg::api::httpserver::testing::H2Client;
using pkg::api::httpserver::testing::SelfSignedPEM;
using standin::testing::Ids;
using testing::ServiceOptions;

// A file that cannot be opened reads as an empty string. Fetch relies on this when curl failed
// before writing its output files.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What curl received: the protocol version, status, header fields (names in
// lower case, without those that differ by nature) and the body bytes.
struct CurlReply {
  // The text curl prints for %{http_version}, "2" or "1.1"; when curl fails, its error message is
  // in here as well.
  std::string version;
  int status = 0;
  std::map<std::string, std::string> fields;
  std::string body;
};

// One service for the whole suite (service_suite.h), serving HTTPS with a
// certificate of its own.
class H2ServiceTest : public testing::ServiceSuite<H2ServiceTest> {
 protected:
  static void SetUpTestSuite() {
    if (!testing::PeersAvailable()) return;
    auto [cert, key] = SelfSignedPEM();
    if (cert.empty()) return NotStarted("openssl command not available");
    dir_ = fs::temp_directory_path() / ("h2-service-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "cert.pem") << cert;
    std::ofstream(dir_ / "key.pem") << key;
    ServiceOptions options;
    options.tls = true;
    options.cert = (dir_ / "cert.pem").string();
    options.key = (dir_ / "key.pem").string();
    StartService(UPLOAD_SERVICE_BIN, options);
  }
  static void TearDownTestSuite() {
    StopService();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string Url(const std::string& target) {
    return "https://127.0.0.1:" + std::to_string(port()) + target;
  }

  // Runs curl with `args` (already quoted); its standard output, with its
  // standard error when `with_errors`.
  static std::string Curl(const std::string& args, bool with_errors = true) {
    // The certificate is self-signed, hence -k. Curl's limit of 20 seconds is shorter than the 30
    // given to the shell, so a stuck transfer ends with curl's own error message in the output.
    const std::string cmd =
        "curl -sS -k --max-time 20 " + args + (with_errors ? " 2>&1" : " 2>/dev/null");
    return testsupport::RunProcess({"/bin/sh", "-c", cmd}, {}, std::chrono::seconds(30)).out;
  }

  // One request with curl over `protocol` ("--http2" or "--http1.1").
  static CurlReply Fetch(const std::string& protocol, const std::string& method,
                         const std::string& target, const std::vector<std::string>& headers = {},
                         const std::string& body = {}) {
    const fs::path head = dir_ / "head", out = dir_ / "body", in = dir_ / "in";
    // Files left by the previous call are removed, or a failed request would be read as a repeat
    // of the last reply.
    fs::remove(head);
    fs::remove(out);
    // Headers and body go to files, which leaves standard output to the -w text alone, so that
    // Curl's result is the bare version.
    std::string args = protocol + " -X " + method + " -D " + head.string() + " -o " + out.string() +
                       " -w '%{http_version}'";
    for (const auto& h : headers) args += " -H '" + h + "'";
    // Passing the body through a file spares it from shell quoting, and --data-binary sends its
    // bytes unchanged. Headers and the URL stand in single quotes, so they must not contain one.
    if (!body.empty()) {
      std::ofstream(in, std::ios::binary) << body;
      args += " --data-binary @" + in.string();
    }
    CurlReply r;
    r.version = Curl(args + " '" + Url(target) + "'");
    std::istringstream lines(Slurp(head));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Each status line starts a new header block, so after an interim answer such as 100 only
      // the final block's fields remain. The number is read from behind the first space: "HTTP/1.1
      // 204 No Content" and "HTTP/2 204" both give 204.
      if (line.starts_with("HTTP/")) {
        r.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
        r.fields.clear();
        continue;
      }
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // HTTP/2 field names are in lower case on the wire, while HTTP/1.1 allows any case; without
      // folding, the two maps could not be compared.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The date and request ID can change with each request, and HTTP/2 does not allow a
      // connection field.
      if (name == "date" || name == "x-request-id" || name == "connection") continue;
      r.fields[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    r.body = Slurp(out);
    return r;
  }

  // The key and upload ID of a new multipart upload.
  static std::pair<std::string, std::string> CreateUpload() {
    // An answer that is not a JSON object gives an empty pair, so callers check the upload ID
    // before they build a URL from it.
    auto r = Fetch(
        "--http2", "POST", "/v2/uppy/s3/multipart",
        {std::string("Authorization: Bearer ") + Ids::kToken, "Content-Type: application/json"},
        R"({"filename":"h2.mp4","type":"video/mp4","metadata":{}})");
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return {};
    const auto& o = v.as_object();
    return {std::string(o.at("key").as_string()), std::string(o.at("uploadId").as_string())};
  }

  // The "finished call" log lines written for `uri`.
  static std::vector<boost::json::object> FinishedLines(const std::string& uri) {
    std::vector<boost::json::object> out;
    for (const auto& line : service().StderrLines()) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.as_object();
      const auto* msg = o.if_contains("msg");
      const auto* u = o.if_contains("uri");
      if (msg && msg->is_string() && msg->as_string() == "finished call" && u && u->is_string() &&
          u->as_string() == uri) {
        out.push_back(o);
      }
    }
    return out;
  }

  static inline fs::path dir_;
};

// Sends each case over both protocols and compares the replies with each other as well as with the
// expected status. The upload made first supplies a real key and upload ID for the signing route.
TEST_F(H2ServiceTest, AnswersAreThoseOfHTTP11) {
  auto [key, upload_id] = CreateUpload();
  ASSERT_FALSE(upload_id.empty());
  const std::string token = std::string("Authorization: Bearer ") + Ids::kToken;
  const std::string sign = "/v2/uppy/s3/multipart/" + upload_id + "/1?key=" + key;
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"health", "GET", "/healthCheck", {}, "", 204},
      {"ping", "GET", "/ping", {}, "", 204},
      {"health with POST", "POST", "/healthCheck", {}, "x", 405},
      {"no token", "GET", sign, {}, "", 401},
      {"unknown token", "GET", sign, {"Authorization: Bearer nobody"}, "", 401},
      {"bad JSON",
       "POST",
       "/v2/uppy/s3/multipart",
       {token, "Content-Type: application/json"},
       "{",
       400},
      {"unknown route", "GET", "/v2/nothing/here", {token}, "", 404},
      {"sign a part", "GET", sign, {token}, "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HTTP/1.1 has to go first, because the log check at the end takes the first line as HTTP/1.1
    // and the second as HTTP/2.
    CurlReply one = Fetch("--http1.1", c.method, c.target, c.headers, c.body);
    CurlReply two = Fetch("--http2", c.method, c.target, c.headers, c.body);
    EXPECT_EQ(one.version, "1.1");
    EXPECT_EQ(two.version, "2");
    EXPECT_EQ(one.status, c.status) << one.body;
    EXPECT_EQ(two.status, one.status);
    EXPECT_EQ(two.fields, one.fields);
    if (c.name != "sign a part") {
      EXPECT_EQ(two.body, one.body);
      continue;
    }
    // Each signature carries its own time: the answers agree member by
    // member, the URL up to its query.
    auto a = boost::json::parse(one.body).as_object();
    auto b = boost::json::parse(two.body).as_object();
    EXPECT_EQ(b.at("expires"), a.at("expires"));
    auto base = [](const boost::json::value& v) {
      std::string s(v.as_string());
      return s.substr(0, s.find('?'));
    };
    EXPECT_EQ(base(b.at("url")), base(a.at("url")));
    EXPECT_EQ(b.size(), a.size());
  }
  // Both protocols log alike (the first case: over HTTP/1.1, then HTTP/2).
  auto lines = FinishedLines("/healthCheck");
  // More than two lines are expected, since the POST case uses the same path. The first two belong
  // to the GET case as long as no other test has asked the shared service for /healthCheck before.
  ASSERT_GE(lines.size(), 2u);
  // Only the member names are compared in full, as values may differ between requests; the four
  // members checked below must also agree in value.
  std::set<std::string> one, two;
  for (const auto& [k, v] : lines[0]) one.insert(std::string(k));
  for (const auto& [k, v] : lines[1]) two.insert(std::string(k));
  EXPECT_EQ(two, one);
  for (const char* k : {"protocol", "status", "method", "response_size"}) {
    EXPECT_EQ(lines[1].at(k), lines[0].at(k)) << k;
  }
}

TEST_F(H2ServiceTest, ManyStreamsShareOneConnection) {
  // Progress text of parallel transfers goes to standard error, left out.
  std::string urls;
  // Even numbers ask for /healthCheck and odd ones for /ping, six of each.
  for (int i = 0; i < 12; ++i) urls += " '" + Url(i % 2 ? "/ping" : "/healthCheck") + "'";
  // Curl applies one -o to one URL, so there are as many as there are URLs; a body without one
  // would mix with the -w lines parsed below.
  const std::string out = Curl(
      "--http2 --parallel --parallel-max 12 -o /dev/null -o /dev/null -o /dev/null "
      "-o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null "
      "-o /dev/null -o /dev/null -o /dev/null "
      "-w '%{http_version} %{response_code} %{num_connects}\\n'" +
          urls,
      false);
  std::istringstream lines(out);
  std::string version;
  int code = 0, connects = 0, answers = 0, total_connects = 0;
  // Reading stops at the first text that does not fit the pattern, so the count of answers is
  // checked as well.
  while (lines >> version >> code >> connects) {
    EXPECT_EQ(version, "2");
    EXPECT_EQ(code, 204);
    // A transfer that reuses a connection reports 0 new ones, so one shared connection adds up to
    // 1 over the twelve.
    total_connects += connects;
    ++answers;
  }
  EXPECT_EQ(answers, 12) << out;
  EXPECT_EQ(total_connects, 1) << out;
}

TEST_F(H2ServiceTest, AResetUploadHarmsNothing) {
  auto c = H2Client::Connect(port());
  ASSERT_TRUE(c->ok()) << c->error();
  ASSERT_EQ(c->alpn(), "h2");
  const H2Client::Fields fields = {{"authorization", std::string("Bearer ") + Ids::kToken},
                                   {"content-type", "application/json"},
                                   {"content-length", "100000"}};
  const int32_t id = c->Start("POST", "/v2/uppy/s3/multipart", fields, true);
  c->Send(id, R"({"filename":"cut.mp4","type":"vid)", false);
  c->Until([] { return false; }, std::chrono::milliseconds(100));
  c->Reset(id, NGHTTP2_CANCEL);
  auto r = c->Do("GET", "/healthCheck");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(c->reply(id).status == 200);
}

}  // namespace
}  // namespace vexa
