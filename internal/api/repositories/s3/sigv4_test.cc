// SigV4 against the published AWS examples and against botocore as an
// independent signer; RFC 3986 encoding of awkward keys.
#include "internal/api/repositories/s3/sigv4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/api/repositories/s3/client.h"
#include "pkg/core/json_writer.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;

const Credentials kAwsExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                              ""};

Signer::Clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

std::shared_ptr<Client> MakeClient(std::string endpoint, bool ssl, Addressing addressing,
                                   Credentials creds, std::string region) {
  ClientOptions o;
  o.endpoint = std::move(endpoint);
  o.use_ssl = ssl;
  o.addressing = addressing;
  o.credentials = std::move(creds);
  o.region = std::move(region);
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::string QueryParam(std::string_view url, std::string_view name) {
  std::string needle = std::string(name) + "=";
  size_t q = url.find('?');
  while (q != std::string_view::npos) {
    size_t start = q + 1;
    if (url.substr(start, needle.size()) == needle) {
      size_t end = url.find('&', start);
      return std::string(url.substr(start + needle.size(), end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : end - start - needle.size()));
    }
    q = url.find('&', start);
  }
  return {};
}

TEST(SigV4, AwsPublishedPresignedGet) {
  auto client = MakeClient("s3.amazonaws.com", true, Addressing::kAuto, kAwsExample, "us-east-1");
  std::string url =
      client->PresignGetObject("examplebucket", "test.txt", 86400s, At(2013, 5, 24, 0, 0, 0));
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, AwsPublishedHeaderSignedGet) {
  Signer signer(kAwsExample, "us-east-1");
  SignInput in{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}};
  auto headers = signer.SignHeaders(in, kEmptyPayloadHash, At(2013, 5, 24, 0, 0, 0));
  std::map<std::string, std::string> got(headers.begin(), headers.end());
  EXPECT_EQ(got["x-amz-date"], "20130524T000000Z");
  EXPECT_EQ(got["x-amz-content-sha256"], kEmptyPayloadHash);
  EXPECT_EQ(got["authorization"],
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, SigningKeyFollowsTheDay) {
  // The cached key of one day must not sign the next day's requests.
  auto client = MakeClient("s3.amazonaws.com", true, Addressing::kAuto, kAwsExample, "us-east-1");
  std::string before =
      client->PresignGetObject("examplebucket", "test.txt", 86400s, At(2013, 5, 25, 0, 0, 0));
  std::string published =
      client->PresignGetObject("examplebucket", "test.txt", 86400s, At(2013, 5, 24, 0, 0, 0));
  EXPECT_NE(QueryParam(before, "X-Amz-Signature"), QueryParam(published, "X-Amz-Signature"));
  EXPECT_EQ(QueryParam(published, "X-Amz-Signature"),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(UriEncode, AwkwardKeys) {
  struct Case {
    std::string_view in;
    bool keep_slash;
    std::string_view want;
  } cases[] = {
      {"uploaded-1700000000/video.mp4", true, "uploaded-1700000000/video.mp4"},
      {"dir with space/file name.mp4", true, "dir%20with%20space/file%20name.mp4"},
      {"a+b=c&d", true, "a%2Bb%3Dc%26d"},
      {"100%/done", true, "100%25/done"},
      {"tilde~dash-dot._under", true, "tilde~dash-dot._under"},
      {"ключ/файл", true, "%D0%BA%D0%BB%D1%8E%D1%87/%D1%84%D0%B0%D0%B9%D0%BB"},
      {"a//b/", true, "a//b/"},
      {"a/b", false, "a%2Fb"},
      {"q?x#y", true, "q%3Fx%23y"},
      {"test:tester", false, "test%3Atester"},
      {std::string_view("\x00\x7f\xff", 3), true, "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want) << c.in;
    EXPECT_EQ(UriDecode(c.want), c.in) << c.want;
  }
}

// ---- botocore as the independent reference ----

struct RefCase {
  std::string kind;  // "presign" or "header"
  bool ssl = false;
  std::string endpoint = "127.0.0.1:18180";
  Addressing addressing = Addressing::kPath;
  std::string bucket = "test-bucket";
  std::string key;
  std::string method = "PUT";
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t expires = 1800;
  Credentials creds{"test:tester", "testing", ""};
  std::string region = "dc1";
};

std::string ReferenceScript() { return SIGV4_REFERENCE_SCRIPT; }

std::string PythonWithBotocore() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(py) + " -c 'import botocore' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

std::vector<std::string> RunReference(const std::string& python, const std::vector<RefCase>& cases,
                                      const std::string& time) {
  pkg::JsonWriter w;
  w.BeginArray();
  for (const auto& c : cases) {
    auto client = MakeClient(c.endpoint, c.ssl, c.addressing, c.creds, c.region);
    auto target = client->TargetFor(c.bucket, c.key);
    bool vhost = target.host != c.endpoint;
    w.BeginObject();
    w.Key("kind").String(c.kind);
    w.Key("scheme").String(c.ssl ? "https" : "http");
    w.Key("host").String(target.host);
    w.Key("bucket").String(vhost ? "" : c.bucket);
    w.Key("key").String(c.key);
    w.Key("method").String(c.method);
    w.Key("query").BeginArray();
    for (const auto& [k, v] : c.query) w.BeginArray().String(k).String(v).EndArray();
    w.EndArray();
    w.Key("headers").BeginObject();
    for (const auto& [k, v] : c.headers) w.Key(k).String(v);
    w.EndObject();
    w.Key("body").String(c.body);
    w.Key("expires").Int(c.expires);
    w.Key("access_key").String(c.creds.access_key);
    w.Key("secret_key").String(c.creds.secret_key);
    w.Key("region").String(c.region);
    w.Key("time").String(time);
    w.EndObject();
  }
  w.EndArray();
  char path[] = "/tmp/sigv4-cases-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << w.str();
  std::string cmd = python + " " + ReferenceScript() + " " + path;
  std::vector<std::string> lines;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    EXPECT_EQ(pclose(p), 0);
  }
  std::remove(path);
  return lines;
}

TEST(SigV4, MatchesBotocore) {
  std::string python = PythonWithBotocore();
  if (python.empty()) GTEST_SKIP() << "python3 with botocore is not installed (scripts/setup)";

  const auto now = At(2024, 2, 29, 23, 59, 59);
  const std::string time = "20240229T235959Z";
  std::vector<RefCase> cases;
  // Presigned PUT without and with a bound content type, path style.
  cases.push_back({.kind = "presign", .key = "uploaded-1700000000/video.mp4"});
  cases.push_back({.kind = "presign",
                   .key = "uploaded-1700000000/video.mp4",
                   .headers = {{"Content-Type", "video/mp4"}}});
  // Presigned upload part with an awkward upload ID.
  cases.push_back({.kind = "presign",
                   .key = "uploaded-1700000000/video.webm",
                   .query = {{"partNumber", "7"}, {"uploadId", "2~abc+/=def ghi"}}});
  // Awkward keys.
  for (std::string key : {"dir with space/a+b=c%d~e.mp4", "ключ/файл.webm", "a//b/", "x?y#z&w",
                          "  lead/trail  ", "a/../b/./c"}) {
    cases.push_back({.kind = "presign", .key = key});
  }
  // Virtual-host style, TLS and the AWS host names.
  cases.push_back({.kind = "presign",
                   .endpoint = "localhost:18180",
                   .addressing = Addressing::kVirtualHost,
                   .key = "k.mp4",
                   .headers = {{"Content-Type", "audio/mpeg"}}});
  cases.push_back({.kind = "presign",
                   .ssl = true,
                   .endpoint = "s3.eu-west-1.amazonaws.com",
                   .addressing = Addressing::kAuto,
                   .bucket = "my-bucket",
                   .key = "a b.mp3",
                   .region = "eu-west-1"});
  // Header-signed requests with a body, metadata with blanks to collapse, and a query.
  cases.push_back({.kind = "header",
                   .key = "channels/x/logo/original.webp",
                   .headers = {{"Content-Type", "application/octet-stream"},
                               {"X-Amz-Meta-Title", "  two   blanks  here "}},
                   .body = "hello"});
  cases.push_back({.kind = "header",
                   .key = "",
                   .method = "GET",
                   .query = {{"list-type", "2"},
                             {"prefix", "a b/ключ"},
                             {"continuation-token", "abc=="},
                             {"encoding-type", "url"}}});
  cases.push_back({.kind = "header",
                   .key = "v.mp4",
                   .method = "POST",
                   .query = {{"uploads", ""}},
                   .headers = {{"Content-Type", "video/mp4"}, {"X-Amz-Meta-Name", "Clip.MP4"}}});

  std::vector<std::string> want = RunReference(python, cases, time);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const RefCase& c = cases[i];
    auto client = MakeClient(c.endpoint, c.ssl, c.addressing, c.creds, c.region);
    auto target = client->TargetFor(c.bucket, c.key);
    SCOPED_TRACE("case " + std::to_string(i) + " key " + c.key);
    if (c.kind == "presign") {
      SignInput in{c.method, target.host, target.path, c.query, c.headers};
      std::string query = client->signer().PresignQuery(in, c.expires, now);
      std::string url = target.base + target.path + "?" + query;
      std::string got = target.path + "\t" + QueryParam(url, "X-Amz-Signature") + "\t" +
                        UriDecode(QueryParam(url, "X-Amz-SignedHeaders"));
      EXPECT_EQ(got, want[i]);
    } else {
      SignInput in{c.method, target.host, target.path, c.query, c.headers};
      auto added = client->signer().SignHeaders(in, Sha256Hex(c.body), now);
      std::map<std::string, std::string> got(added.begin(), added.end());
      EXPECT_EQ(got["authorization"], want[i]);
    }
  }
}

TEST(SigV4, ClientPresignMatchesSigner) {
  // The client's presigned URLs carry the request's own parameters and the
  // bound content type in the signed headers.
  auto client = MakeClient("127.0.0.1:18180", false, Addressing::kPath,
                           {"test:tester", "testing", ""}, "dc1");
  auto now = At(2024, 1, 2, 3, 4, 5);
  std::string part = client->PresignUploadPart("b", "k 1", "up+id", 3, 1800s, now);
  EXPECT_TRUE(part.starts_with("http://127.0.0.1:18180/b/k%201?X-Amz-Algorithm=")) << part;
  EXPECT_EQ(QueryParam(part, "partNumber"), "3");
  EXPECT_EQ(QueryParam(part, "uploadId"), "up%2Bid");
  EXPECT_EQ(QueryParam(part, "X-Amz-Credential"),
            "test%3Atester%2F20240102%2Fdc1%2Fs3%2Faws4_request");
  EXPECT_EQ(QueryParam(part, "X-Amz-Expires"), "1800");
  std::string typed = client->PresignPutObject("b", "k", 1800s, "video/mp4", now);
  EXPECT_EQ(QueryParam(typed, "X-Amz-SignedHeaders"), "content-type%3Bhost");
  std::string plain = client->PresignPutObject("b", "k", 1800s, "", now);
  EXPECT_EQ(QueryParam(plain, "X-Amz-SignedHeaders"), "host");
}

}  // namespace
}  // namespace repositories::s3
