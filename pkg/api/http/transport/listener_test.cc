// The HTTP/1.1 transport over real loopback sockets: keep-alive, pipelining,
// bodies pulled on demand, malformed and hostile input, disconnects, TLS.
#include "pkg/api/http/transport/listener.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/api/http/testing/test_client.h"
#include "test/support/proc_usage.h"
#include "test/support/process.h"
#include "test/support/sanitized.h"

namespace pkg::api::httpserver {
namespace {

using testing::Reply;
using testing::RequestText;
using testing::TestClient;
using namespace std::chrono_literals;

// What the handlers saw, for the tests to wait on.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  bool wait_started = false;
  bool wait_cancelled = false;
  bool block_finished = false;
  std::string body_error;

  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.GET("/block", [this](Request& r) {
      // Runs until the test releases it, whatever happens to the request.
      {
        std::lock_guard lock(seen_.mu);
        seen_.wait_started = true;
        seen_.cv.notify_all();
      }
      block_released_.wait();
      r.response().NoContent(204);
      std::lock_guard lock(seen_.mu);
      seen_.block_finished = true;
      seen_.cv.notify_all();
      return Ok();
    });
    server_.GET("/hello", [](Request& r) {
      r.response().Blob(200, "text/plain", "hi " + std::string(r.QueryValue("n")));
      return Ok();
    });
    server_.Add("HEAD", "/hello", [](Request& r) {
      r.response().Blob(200, "text/plain", "not sent");
      return Ok();
    });
    server_.POST("/echo", [this](Request& r) -> Status {
      auto body = r.ReadAll(32 << 20);
      if (!body) {
        std::lock_guard lock(seen_.mu);
        seen_.body_error = body.error().Text();
        seen_.cv.notify_all();
        return Fail(body.error());
      }
      r.response().Blob(200, "application/octet-stream", std::move(*body));
      return Ok();
    });
    // As the service's routes do: any failure to read the body is answered
    // 400 by the route itself.
    server_.POST("/strict", [](Request& r) {
      auto body = r.ReadAll(32 << 20);
      r.response().Blob(body ? 200 : 400, "text/plain", body ? *body : "unreadable");
      return Ok();
    });
    // A route that refuses a declared length over 100 bytes, or none, from the
    // head (before reading the body), and reads the rest.
    server_.Add(
        "POST", "/limited",
        [](Request& r) {
          if (r.content_length() <= 0 || r.content_length() > 100) {
            r.response().Blob(400, "text/plain", "over the route's limit");
            return Ok();
          }
          auto body = r.ReadAll(100);
          r.response().Blob(body ? 200 : 400, "text/plain", body ? *body : "unreadable");
          return Ok();
        },
        [](const std::vector<Param>&) {
          return BodyLimit{100, true};
        });
    // A route that takes up to 100 bytes, also of unknown length.
    server_.Add(
        "POST", "/small",
        [](Request& r) {
          auto body = r.ReadAll(1000);
          r.response().Blob(200, "text/plain",
                            body ? *body : "read failed: " + body.error().Text());
          return Ok();
        },
        [](const std::vector<Param>&) {
          return BodyLimit{100, false};
        });
    server_.POST("/ignore", [](Request& r) {
      r.response().NoContent(204);
      return Ok();
    });
    server_.GET("/wait", [this](Request& r) {
      {
        std::lock_guard lock(seen_.mu);
        seen_.wait_started = true;
        seen_.cv.notify_all();
      }
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      bool cancelled = cv.wait_for(lock, r.context().StopToken(), 10s, [] { return false; });
      (void)cancelled;
      {
        std::lock_guard l2(seen_.mu);
        seen_.wait_cancelled = r.context().Cancelled();
        seen_.cv.notify_all();
      }
      r.response().NoContent(204);
      return Ok();
    });
    server_.GET("/inject", [](Request& r) {
      r.response().header().Set("X-Value", "a\r\nX-Evil: 1");
      r.response().NoContent(204);
      return Ok();
    });
    ServeOptions options;
    options.header_timeout = 700ms;
    options.io_threads = 2;
    Serve(options);
  }

  void TearDown() override {
    Release();
    // A request abandoned by Stop() may still be in the handler.
    if (seen_.wait_started) seen_.WaitFor([&] { return seen_.block_finished; });
  }

  // (Re)starts the listener with `options`.
  void Serve(const ServeOptions& options) {
    listener_.reset();
    auto l = Listener::Open(server_, "127.0.0.1:0", nullptr, options);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    listener_->Start();
  }

  // Lets /block requests finish.
  void Release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

  std::unique_ptr<TestClient> Connect() { return TestClient::Connect(listener_->port()); }

  // Sends the head of a POST to /echo announcing `length` body bytes, with
  // "Expect: 100-continue", and reads the 100 that the server sends once it
  // has taken the body's share of the budget and reads the body.
  static bool StartBody(TestClient& c, size_t length) {
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.Read();
    return r && r->status == 100;
  }

  Server server_;
  Observed seen_;
  std::promise<void> release_;
  std::shared_future<void> block_released_ = release_.get_future().share();
  bool released_ = false;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, KeepAliveAndPipelining) {
  auto c = Connect();
  ASSERT_TRUE(c->ok()) << c->error();
  // Three requests in one write; answers come back in order.
  c->Send(RequestText("GET", "/hello?n=1") + RequestText("POST", "/echo", {}, "two") +
          RequestText("GET", "/hello?n=3"));
  for (std::string want : {"hi 1", "two", "hi 3"}) {
    auto r = c->Read();
    ASSERT_TRUE(r) << c->error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_FALSE(r->header.Has("Connection"));
  }
  // The same connection goes on serving.
  auto r = c->Do("GET", "/hello?n=4");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi 4");
  EXPECT_FALSE(r->header.Get("Date").empty());
}

// A connection with nothing to read waits for its next bytes (holding no
// receive storage) and reads them once they come: after an answer, and while
// its request still runs.
TEST_F(ListenerTest, BytesArrivingAfterAPauseAreRead) {
  auto c = Connect();
  ASSERT_TRUE(c->Do("GET", "/hello?n=1"));
  // The next head comes after a pause, in pieces.
  const std::string head = RequestText("GET", "/hello?n=2");
  for (size_t at = 0; at < head.size(); at += 7) {
    std::this_thread::sleep_for(20ms);
    c->Send(head.substr(at, 7));
  }
  auto r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "hi 2");
  // A request sent while the one before it runs is answered after it.
  c->Send(RequestText("GET", "/block"));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.wait_started; }));
  c->Send(RequestText("GET", "/hello?n=3"));
  // Gives the bytes time to arrive while /block runs; the answers below do
  // not depend on it.
  std::this_thread::sleep_for(50ms);
  Release();
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 204);
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "hi 3");
}

// After an answer that closes the connection the server reads on (and
// discards) for a while, so that unread request bytes do not turn its close
// into a reset; a client that neither sends nor closes is let go after that.
TEST_F(ListenerTest, ALingeringConnectionIsClosedAfterItsTime) {
  // Both ends of the connection are this process's descriptors.
  const auto open_fds = [] { return testsupport::OpenFds(); };
  auto c = Connect();
  ASSERT_TRUE(c->Do("GET", "/hello?n=1"));
  const auto fds = open_fds();
  c->Send(RequestText("GET", "/hello?n=2", {{"Connection", "close"}}));
  auto r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_EQ(open_fds(), fds);  // lingering
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (open_fds() == fds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open_fds(), fds - 1);  // the server's end has gone
}

TEST_F(ListenerTest, MalformedRequestsAreAnsweredAndClosed) {
  struct Case {
    std::string name, bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"header without colon", "GET /hello HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"unknown version", "GET /hello HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      // A malformed request line, not a version this server lacks.
      {"bare line feed after the version", "GET /hello HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"version not HTTP/d.d", "GET /hello HTTP/11\r\nHost: x\r\n\r\n", 400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n\r\n", 400},
      {"two lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"control character in target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"oversize header",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n",
       431},
      // One field too large for the parser's storage, within the head limit:
      // this used to end the process.
      {"64 KiB field value",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n", 431},
      {"64 KiB field name",
       "GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(65536, 'X') + ": 1\r\n\r\n", 431},
      {"64 KiB trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           std::string(65536, 'a') + "\r\n\r\n",
       400},
      // Framing that another reader could take differently: its body would be
      // read as the next request.
      {"coding not ending in chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo\r\n\r\n"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"chunked then identity",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked and length, length last",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"differing lengths in one field",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd", 400},
  };
  for (const Case& c : cases) {
    auto client = Connect();
    client->Send(c.bytes);
    auto r = client->Read();
    ASSERT_TRUE(r) << c.name << ": " << client->error();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client->WaitClosed()) << c.name;
  }
  // The server goes on.
  auto r = Connect()->Do("GET", "/hello?n=ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi ok");
}

TEST_F(ListenerTest, LeadingEmptyLinesAreIgnored) {
  auto c = Connect();
  c->Send("\r\n\r\n" + RequestText("GET", "/hello?n=1"));
  auto r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "hi 1");
}

TEST_F(ListenerTest, SlowHeadersAreCutAtTheTimeLimit) {
  auto c = Connect();
  const std::string req = RequestText("GET", "/hello");
  auto start = std::chrono::steady_clock::now();
  // One byte every 100 ms: the 700 ms limit passes long before the end.
  bool cut = false;
  for (char ch : req) {
    c->Send(std::string(1, ch));
    if (!c->ok()) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() - start > 3s) break;
  }
  EXPECT_TRUE(cut || c->WaitClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ListenerTest, IdleConnectionIsClosedAfterTheHeaderLimit) {
  auto c = Connect();
  ASSERT_TRUE(c->Do("GET", "/hello"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ListenerTest, ShortBodyFailsTheReadWhenTheClientStops) {
  auto c = Connect();
  c->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  c->ShutdownWrite();
  auto r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"message\":\"unexpected EOF\"}\n");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(seen_.body_error, "unexpected EOF");
}

TEST_F(ListenerTest, DisconnectCancelsTheRequestContext) {
  {
    auto c = Connect();
    c->Send(RequestText("GET", "/wait"));
    ASSERT_TRUE(seen_.WaitFor([&] { return seen_.wait_started; }));
  }  // the client hangs up
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.wait_cancelled; }, 3000ms));
}

TEST_F(ListenerTest, DisconnectFailsAPendingBodyRead) {
  {
    auto c = Connect();
    ASSERT_TRUE(StartBody(*c, 1000)) << c->error();
    c->Send("abc");
  }
  ASSERT_TRUE(seen_.WaitFor([&] { return !seen_.body_error.empty(); }, 3000ms));
  EXPECT_EQ(seen_.body_error, "unexpected EOF");
}

TEST_F(ListenerTest, UnreadBodies) {
  // A small unread body is drained: the connection stays usable.
  auto c = Connect();
  c->Send(RequestText("POST", "/ignore", {}, std::string(5000, 'x')) +
          RequestText("GET", "/hello?n=after"));
  auto r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header.Has("Connection"));
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "hi after");

  // One too large to hold is refused (413) and the connection closes.
  auto big = Connect();
  big->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
            std::string(10000, 'x'));
  r = big->Read();
  ASSERT_TRUE(r) << big->error();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(big->WaitClosed());
}

TEST_F(ListenerTest, LargeAndChunkedBodies) {
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  auto c = Connect();
  auto r = c->Do("POST", "/echo", {}, data);
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == data);

  c->Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n");
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "hello world");

  auto bad = Connect();
  bad->Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  r = bad->Read();
  ASSERT_TRUE(r) << bad->error();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"message\":\"http: malformed request body\"}\n");
  EXPECT_TRUE(bad->WaitClosed());
}

TEST_F(ListenerTest, ExpectContinue) {
  auto c = Connect();
  c->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 100);
  c->Send("body");
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body");

  // Bodies are read before the handler runs, so the 100 goes out whether or
  // not the handler reads it.
  c->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 100);
  c->Send("body");
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header.Has("Connection"));

  // A body too long to hold: no 100, 413 at once, and the connection closes
  // after the answer.
  auto big = Connect();
  big->Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n"
      "Expect: 100-continue\r\n\r\n");
  r = big->Read();
  ASSERT_TRUE(r) << big->error();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header.Get("Connection"), "close");
}

TEST_F(ListenerTest, RoutesRefuseBodiesPastTheirLimitFromTheHead) {
  struct Case {
    std::string name, head;
    int status;
    std::string body;
  };
  // None of these sends a body: the route answers from the head alone, at
  // once and without "100 Continue", and the connection closes after it.
  const std::string expect = "Expect: 100-continue\r\n";
  const Case cases[] = {
      {"declared over the route's limit",
       "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n" + expect, 400,
       "over the route's limit"},
      {"no declared length where the route needs one",
       "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + expect, 400,
       "over the route's limit"},
      {"declared over the route's limit, no Expect",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n", 200,
       "read failed: http: request body too large"},
  };
  for (const Case& c : cases) {
    auto client = TestClient::Connect(listener_->port(), false, 2s);
    client->Send(c.head + "\r\n");
    auto r = client->Read();
    ASSERT_TRUE(r) << c.name << ": " << client->error();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client->WaitClosed()) << c.name;
  }
  // Within the limit the body is read, with "100 Continue" when asked.
  auto c = Connect();
  c->Send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n" + expect + "\r\n");
  auto r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 100);
  c->Send("fives");
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "fives");
  // A body of unknown length is read up to the route's limit, not the
  // server's: the route gets what arrived, then the failure.
  auto chunked = Connect();
  chunked->Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                std::string(1000, 'c') + "\r\n0\r\n\r\n");
  r = chunked->Read();
  ASSERT_TRUE(r) << chunked->error();
  EXPECT_EQ(r->body, "read failed: http: request body too large");
  EXPECT_EQ(r->header.Get("Connection"), "close");
}

TEST_F(ListenerTest, HeadAnswersCarryNoBody) {
  auto c = Connect();
  auto r = c->Do("HEAD", "/hello");
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "8");
  EXPECT_EQ(r->body, "");
  // A fallback answer too; the connection stays in step.
  r = c->Do("HEAD", "/nothing");
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 404);
  r = c->Do("GET", "/hello?n=x");
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "hi x");
}

TEST_F(ListenerTest, ConnectionCloseAndHTTP10) {
  auto c = Connect();
  auto r = c->Do("GET", "/hello", {{"Connection", "close"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());

  auto old = Connect();
  old->Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = old->Read();
  ASSERT_TRUE(r) << old->error();
  EXPECT_EQ(r->header.Get("Connection"), "keep-alive");
  old->Send("GET /hello HTTP/1.0\r\n\r\n");
  r = old->Read();
  ASSERT_TRUE(r) << old->error();
  EXPECT_EQ(r->header.Get("Connection"), "close");
}

TEST_F(ListenerTest, HeaderValuesCannotSplitTheAnswer) {
  auto c = Connect();
  auto r = c->Do("GET", "/inject");
  ASSERT_TRUE(r) << c->error();
  EXPECT_FALSE(r->header.Has("X-Evil"));
  EXPECT_EQ(r->header.Get("X-Value"), "a  X-Evil: 1");
}

TEST_F(ListenerTest, ManyConnectionsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      auto c = Connect();
      for (int i = 0; i < 50; ++i) {
        auto r = c->Do("GET", "/hello?n=" + std::to_string(t * 100 + i));
        if (r && r->body == "hi " + std::to_string(t * 100 + i)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16 * 50);
}

TEST_F(ListenerTest, SlowBodiesHoldNoWorker) {
  ServeOptions options;
  options.io_threads = 1;
  options.min_workers = options.runnable_workers = options.max_workers = 1;
  Serve(options);
  // Bodies that trickle in: with one worker, a handler waiting for any of
  // them would leave none for the request below.
  std::vector<std::unique_ptr<TestClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(Connect());
    slow.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  }
  auto c = TestClient::Connect(listener_->port(), false, 3s);
  auto r = c->Do("GET", "/hello?n=free");
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "hi free");
  // The slow ones are served once their bodies are complete.
  slow[0]->Send("cdefghij");
  r = slow[0]->Read();
  ASSERT_TRUE(r) << slow[0]->error();
  EXPECT_EQ(r->body, "abcdefghij");
}

TEST_F(ListenerTest, BodyLimits) {
  ServeOptions options;
  options.max_body_bytes = 1000;
  options.body_idle_timeout = 300ms;
  Serve(options);
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;
  };
  // Past the server's limit the transport answers 413 itself, whatever the
  // route would have made of a failed read.
  const Case cases[] = {
      {"declared too long", "POST /strict HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"chunks too long",
       "POST /strict HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'a') + "\r\n0\r\n\r\n",
       413, "413 Request Entity Too Large"},
      // No byte for the idle limit: the request ends without the handler.
      {"idle body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 408,
       "408 Request Timeout"},
  };
  for (const Case& c : cases) {
    auto client = Connect();
    client->Send(c.bytes);
    auto r = client->Read();
    ASSERT_TRUE(r) << c.name << ": " << client->error();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client->WaitClosed()) << c.name;
  }
  // A body of exactly the limit is served, and so is a slow but live one.
  auto c = Connect();
  auto r = c->Do("POST", "/echo", {}, std::string(1000, 'z'));
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
  c->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
  for (char ch : std::string("live")) {
    std::this_thread::sleep_for(150ms);
    c->Send(std::string(1, ch));
  }
  r = c->Read();
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->body, "live");
}

TEST_F(ListenerTest, BodiesHeldAtOnceStayWithinTheBudget) {
  ServeOptions options;
  options.body_budget_bytes = 1000;
  options.budget_wait = 200ms;
  Serve(options);
  // The first body holds 800 bytes of the budget while it arrives.
  auto first = Connect();
  ASSERT_TRUE(StartBody(*first, 800)) << first->error();
  first->Send("abc");
  auto second = Connect();
  second->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n");
  auto r = second->Read();
  ASSERT_TRUE(r) << second->error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  // Once the first has been answered its share is free again.
  first->Send(std::string(797, 'd'));
  r = first->Read();
  ASSERT_TRUE(r) << first->error();
  EXPECT_EQ(r->status, 200);
  auto third = Connect();
  r = third->Do("POST", "/echo", {}, std::string(800, 'e'));
  ASSERT_TRUE(r) << third->error();
  EXPECT_EQ(r->status, 200);
}

TEST_F(ListenerTest, ABodyWaitsForRoomThatFreesUpWithinTheWait) {
  ServeOptions options;
  options.body_budget_bytes = 1000;
  options.budget_wait = 10s;
  Serve(options);
  auto first = Connect();
  ASSERT_TRUE(StartBody(*first, 800)) << first->error();
  first->Send("abc");
  // The second body does not fit beside the first: it waits for room.
  auto second = Connect();
  second->Send(RequestText("POST", "/echo", {}, std::string(800, 's')));
  // A budget that refused at once would have answered it by now; the
  // answers below do not depend on this pause.
  std::this_thread::sleep_for(200ms);
  first->Send(std::string(797, 'f'));
  auto r = first->Read();
  ASSERT_TRUE(r) << first->error();
  EXPECT_EQ(r->status, 200);
  // The first's share is free again: the second is served, on a connection
  // that stays open.
  r = second->Read();
  ASSERT_TRUE(r) << second->error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(800, 's'));
  EXPECT_FALSE(r->header.Has("Connection"));
}

TEST_F(ListenerTest, ShutdownAnswersWhatHasArrivedAndClosesConnections) {
  auto idle = Connect();
  ASSERT_TRUE(idle->Do("GET", "/hello"));
  auto busy = Connect();
  busy->Send(RequestText("GET", "/block"));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.wait_started; }));

  auto stopped = std::async(std::launch::async, [&] { return listener_->Shutdown(10s); });
  // No new connections...
  EXPECT_TRUE(testsupport::WaitForPortClosed(listener_->port(), 5s));
  // ...but a request on an open connection is answered, and told to close.
  auto r = idle->Do("GET", "/hello?n=during");
  ASSERT_TRUE(r) << idle->error();
  EXPECT_EQ(r->body, "hi during");
  EXPECT_EQ(r->header.Get("Connection"), "close");

  EXPECT_NE(stopped.wait_for(200ms), std::future_status::ready);  // /block still runs
  Release();
  r = busy->Read();
  ASSERT_TRUE(r) << busy->error();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(listener_->Wait());
}

TEST_F(ListenerTest, StopDoesNotWaitForeverForAHandlerThatIgnoresCancellation) {
  ServeOptions options;
  options.stop_wait = 200ms;
  Serve(options);
  auto c = Connect();
  c->Send(RequestText("GET", "/block"));
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.wait_started; }));
  EXPECT_FALSE(listener_->Shutdown(100ms));  // the request was not answered in time
  // Stop has returned while the handler still runs: it was abandoned.
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_FALSE(seen_.block_finished);
  }
  Release();
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.block_finished; }));
  // Let the abandoned worker leave the server's code before the server goes.
  std::this_thread::sleep_for(100ms);
}

TEST(ListenerOpenTest, AddressErrors) {
  Server s;
  auto first = Listener::Open(s, "127.0.0.1:0", nullptr, {});
  ASSERT_TRUE(first);
  const std::string addr = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = Listener::Open(s, addr, nullptr, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "listen tcp " + addr + ": bind: Address already in use");

  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"::1:80", "listen tcp ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    auto l = Listener::Open(s, c.address, nullptr, {});
    ASSERT_FALSE(l) << c.address;
    EXPECT_EQ(l.error().Text(), c.error);
  }
  // Bracketed IPv6 and the all-interfaces form bind.
  auto any = Listener::Open(s, ":0", nullptr, {});
  EXPECT_TRUE(any) << any.error().Text();
}

TEST(ListenerOpenTest, OnePerCoreCountsTheCoresItMayRunOn) {
  // Pinned to one core of a larger machine, the listener starts one worker,
  // not one per core of the machine.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two cores or more";
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const uint64_t before = testsupport::Threads();
  Server s;
  auto l = Listener::Open(s, "127.0.0.1:0", nullptr, {});
  const uint64_t after = testsupport::Threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(after - before, 1u);
}

TEST(ListenerTLSTest, ServesOverTLS) {
  auto [cert, key] = testing::SelfSignedPEM();
  if (cert.empty()) GTEST_SKIP() << "openssl command not available";
  Server s;
  s.GET("/hello", [](Request& r) {
    r.response().Blob(200, "text/plain", "secure");
    return Ok();
  });
  s.GET("/big", [](Request& r) {
    r.response().Blob(200, "text/plain", std::string(8 << 20, 'b'));
    return Ok();
  });
  auto tls = NewTLSContext(cert, key);
  ASSERT_TRUE(tls) << tls.error().Text();
  auto l = Listener::Open(s, "127.0.0.1:0", *tls, {});
  ASSERT_TRUE(l);
  (*l)->Start();
  auto c = TestClient::Connect((*l)->port(), true);
  ASSERT_TRUE(c->ok()) << c->error();
  for (int i = 0; i < 3; ++i) {
    auto r = c->Do("GET", "/hello");
    ASSERT_TRUE(r) << c->error();
    EXPECT_EQ(r->body, "secure");
  }
  // Clients that leave while their answer is being written: the writes fail
  // (they used to end the process with SIGPIPE).
  for (int i = 0; i < 3; ++i) {
    auto gone = TestClient::Connect((*l)->port(), true);
    gone->Send(RequestText("GET", "/big"));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  // Plain HTTP on the TLS port gets nowhere but does not disturb the server.
  auto plain = TestClient::Connect((*l)->port(), false, 2s);
  plain->Send(RequestText("GET", "/hello"));
  EXPECT_FALSE(plain->Read());
  auto again = TestClient::Connect((*l)->port(), true);
  ASSERT_TRUE(again->Do("GET", "/hello"));
}

// Idle TLS connections (handshake done, nothing sent) hold no TLS record or
// receive buffers: they wait for readability, as plain ones do.
TEST(ListenerTLSTest, IdleConnectionsHoldLittleMemory) {
  if (testsupport::kSanitized) GTEST_SKIP() << "resident memory of an instrumented build";
  auto [cert, key] = testing::SelfSignedPEM();
  if (cert.empty()) GTEST_SKIP() << "openssl command not available";
  constexpr int kConnections = 400;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < kConnections + 256) GTEST_SKIP() << "too few descriptors";
  Server s;
  auto tls = NewTLSContext(cert, key);
  ASSERT_TRUE(tls) << tls.error().Text();
  ServeOptions options;
  options.io_threads = 1;
  auto l = Listener::Open(s, "127.0.0.1:0", *tls, options);
  ASSERT_TRUE(l);
  (*l)->Start();
  // The clients live in another process, so that only the server's memory
  // is measured here. They offer X25519 keys, as browsers do, where their
  // Python can: a machine's OpenSSL settings may put P-384 first, whose key
  // objects OpenSSL keeps until the connection ends (3.6 KB more each).
  const std::string script =
      "import socket,ssl,sys,time\n"
      "c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT);c.check_hostname=False\n"
      "c.verify_mode=ssl.CERT_NONE\n"
      "try: c.set_ecdh_curve('X25519')\n"
      "except ssl.SSLError: pass\n"
      "c.set_alpn_protocols(['http/1.1'])\n"
      "k=[c.wrap_socket(socket.create_connection(('127.0.0.1'," +
      std::to_string((*l)->port()) + "))) for _ in range(" + std::to_string(kConnections) +
      ")]\nprint('ready',flush=True)\ntime.sleep(3)\n";
  // Warm up: the first connections take the allocator's arenas.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TestClient::Connect((*l)->port(), true)->Do("GET", "/"));
  const size_t before = testsupport::RssKiB();
  FILE* clients = popen(("python3 -c \"" + script + "\"").c_str(), "r");
  ASSERT_NE(clients, nullptr);
  char line[16] = {};
  const bool ready = std::fgets(line, sizeof line, clients) != nullptr;
  std::this_thread::sleep_for(300ms);
  const size_t held = testsupport::RssKiB();
  pclose(clients);
  if (!ready) GTEST_SKIP() << "python3 with ssl not available";
  // About 82 KB each while the TLS stream kept its own buffers, about 16 KB
  // without them (13 KB of it OpenSSL's connection state, which differs
  // between its versions); the bound tells the two apart, the benchmark
  // (bench/idle_connections_bench.sh ... tls) gives the figure.
  EXPECT_LE(held, before + kConnections * 32) << "KiB resident: " << before << " before, " << held
                                              << " with " << kConnections << " idle connections";
}

TEST(ListenerTLSTest, BadCertificatesFail) {
  auto [cert, key] = testing::SelfSignedPEM();
  if (cert.empty()) GTEST_SKIP() << "openssl command not available";
  auto [other_cert, other_key] = testing::SelfSignedPEM();
  struct Case {
    std::string name, cert, key, prefix;
  };
  const Case cases[] = {
      {"not PEM", "/no/such/file", key, "tls: failed to load certificate: "},
      {"bad key", cert, "garbage", "tls: failed to load private key: "},
      {"mismatch", cert, other_key, "tls: failed to load private key: key values mismatch"},
  };
  for (const Case& c : cases) {
    auto tls = NewTLSContext(c.cert, c.key);
    ASSERT_FALSE(tls) << c.name;
    EXPECT_TRUE(tls.error().Text().starts_with(c.prefix)) << c.name << ": " << tls.error().Text();
    EXPECT_EQ(tls.error().Text().find("PRIVATE"), std::string::npos) << "no key text in errors";
  }
}

}  // namespace
}  // namespace pkg::api::httpserver
