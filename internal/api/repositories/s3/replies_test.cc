// How the store's answers become error values: codes and texts of error
// documents, malformed and unexpected replies, and which of them are retried.
#include "internal/api/repositories/s3/replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/repositories/s3/testing/fake_store.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ClosedPort;
using testing::FakeStore;

using testing::kAccessDenied;
using testing::kInternalError;

// Each case pairs a canned reply with one client call, then checks two things: how the error text
// begins and how many requests reached the store. The count is what tells a retried failure from a
// final one.
TEST(ClientFaults, AnswersBecomeErrorValues) {
  auto bg = pkg::Context::Background();
  struct Case {
    std::string name;
    // Gets the connection and writes the raw reply to it. The two cases that stand for a closed
    // connection return false, the others true.
    FakeStore::Handler handler;
    // The operation under test: returns the error text, or "" on success.
    std::function<std::string(const Client&)> op;
    std::string want_text;  // prefix of the error text
    // 3 stands for the first try plus two retries, 1 for a failure that is reported at once.
    int want_requests;
  };
  // Shared by the cases where only the reply matters: a listing of prefix "p/" from its first
  // page.
  auto list = [&](const Client& c) {
    auto r = c.ListObjectsV2(bg, "b", "p/", "");
    return r ? std::string() : r.error().error.Text();
  };
  std::vector<Case> cases = {
      {"500 is retried, then reported",
       [&](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 500, kInternalError);
         return true;
       },
       list, "InternalError: We encountered an internal error. Please try again.", 3},
      {"503 without a body",
       [](int fd, const std::string&, int) {
         // With no document to read a code from, both the code and the text have to be made from
         // the status.
         FakeStore::Answer(fd, 503, "");
         return true;
       },
       list, "ServiceUnavailable: the store answered status 503", 3},
      {"403 is not retried",
       [&](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 403, kAccessDenied);
         return true;
       },
       list, "AccessDenied: Access Denied.", 1},
      {"malformed XML in a 200",
       [](int fd, const std::string&, int) {
         // Cut inside the closing tag of Key. The HTTP reply itself is complete, so the parser
         // fails and not the transport, and one request is enough.
         FakeStore::Answer(fd, 200, "<ListBucketResult><Contents><Key>a</Ke");
         return true;
       },
       list, "ListObjectsV2: malformed reply of the store: ", 1},
      {"an unexpected document",
       [](int fd, const std::string&, int) {
         // Well formed, but with the wrong root element: it must not pass for an empty listing.
         FakeStore::Answer(fd, 200, "<html>hi</html>");
         return true;
       },
       list, "ListObjectsV2: malformed reply of the store: no <ListBucketResult> element", 1},
      {"a bad number",
       [](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 200,
                           "<ListBucketResult><Contents><Key>a</Key><Size>x</Size></Contents>"
                           "</ListBucketResult>");
         return true;
       },
       list, "ListObjectsV2: malformed reply of the store: bad <Size>", 1},
      {"a malformed error document keeps the status's code",
       [](int fd, const std::string&, int) {
         // The document breaks off within its code, so the error falls back on what a 404 means
         // for an object read.
         FakeStore::Answer(fd, 404, "<Error><Code>NoSu");
         return true;
       },
       [&](const Client& c) {
         auto r = c.GetObject(bg, "b", "k");
         return r ? std::string() : r.error().error.Text();
       },
       "NoSuchKey: The specified key does not exist.", 1},
      {"connection closed mid-reply is retried",
       [](int fd, const std::string&, int) {
         // The header promises 1000 bytes and only the 18 of the opening tag follow, so the client
         // sees the body end early.
         std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<ListBucketResult>";
         (void)!write(fd, partial.data(), partial.size());
         return false;
       },
       list, "GET \"http://127.0.0.1:", 3},
      {"connection closed before any reply", [](int, const std::string&, int) { return false; },
       list, "GET \"http://127.0.0.1:", 3},
      {"an error inside a 200 completion",
       [&](int fd, const std::string&, int) {
         // S3 can report a failed completion in the body of a 200. The document has to be
         // recognised as an error, and unlike the same document under a 500 it is not retried.
         FakeStore::Answer(fd, 200, kInternalError);
         return true;
       },
       [&](const Client& c) {
         auto r = c.CompleteMultipartUpload(bg, "b", "k", "u", {{.etag = "e", .part_number = 1}});
         return r ? std::string() : r.error().error.Text();
       },
       "InternalError: We encountered", 1},
      {"a truncated listing that does not move on",
       [](int fd, const std::string&, int) {
         // Truncated, yet without a token: going on would fetch the first page again for ever, so
         // the walk has to stop after one request.
         FakeStore::Answer(fd, 200,
                           "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>");
         return true;
       },
       [&](const Client& c) {
         auto r = c.ListAllObjects(bg, "b", "p/");
         return r ? std::string() : r.error().error.Text();
       },
       "ListObjectsV2: malformed reply of the store: truncated page without a new continuation "
       "token",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case starts the request count afresh.
    FakeStore store(c.handler);
    auto client = ClientFor(store.endpoint());
    std::string text = c.op(*client);
    // A call that succeeds gives "", which begins with none of the expected texts, so an unwanted
    // success fails here too.
    EXPECT_TRUE(text.starts_with(c.want_text)) << text;
    EXPECT_EQ(store.requests(), c.want_requests);
  }
}

// Dates in listings (ISO) and in Last-Modified headers (HTTP): a year past
// what the clock can hold is absent, not an overflow.
TEST(StoreDates, OutOfTheClocksRangeAreAbsent) {
  using std::chrono::system_clock;
  const auto in_2015 = system_clock::from_time_t(1445412480);  // 2015-10-21 07:28:00 UTC
  struct Case {
    std::string text;
    // A plain function pointer lets both parsers share one table.
    std::optional<system_clock::time_point> (*parse)(std::string_view);
    std::optional<system_clock::time_point> want;
  };
  // A 64-bit count of nanoseconds from 1970 reaches from about 1677 to 2262, so the years 1012 and
  // 2800 test both ends.
  std::vector<Case> cases = {
      {"2015-10-21T07:28:00.000Z", ParseIsoTime, in_2015},
      {"2800-10-21T07:28:00.000Z", ParseIsoTime, std::nullopt},
      {"1012-10-21T07:28:00.000Z", ParseIsoTime, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", ParseHttpDate, in_2015},
      {"Wed, 21 Oct 2800 07:28:00 GMT", ParseHttpDate, std::nullopt},
      {"Wed, 21 Oct 1012 07:28:00 GMT", ParseHttpDate, std::nullopt},
      {"yesterday", ParseHttpDate, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.parse(c.text), c.want);
  }
}

}  // namespace
}  // namespace repositories::s3
