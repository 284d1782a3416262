// HTTP/2 over TLS through a real listener: the same answers as HTTP/1.1,
// concurrent streams, flow control of request bodies, resets, limits, a
// client that never reads, and the graceful stop.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/api/http/testing/h2_client.h"
#include "pkg/api/http/testing/test_client.h"
#include "pkg/api/http/transport/h2_session.h"
#include "pkg/api/http/transport/listener.h"

namespace pkg::api::httpserver {
namespace {

using testing::H2Client;
using testing::H2Reply;
using testing::TestClient;
using namespace std::chrono_literals;

const std::pair<std::string, std::string>& Certificate() {
  static const auto pem = testing::SelfSignedPEM();
  return pem;
}

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Certificate().first.empty()) GTEST_SKIP() << "openssl command not available";
    server_.GET("/hello", [](Request& r) {
      r.response().header().Set("X-Proto", r.protocol());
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
        Note([&] { body_errors_.push_back(body.error().Text()); });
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
    // Refuses a declared length over 100 bytes, or none, from the head.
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
    server_.GET("/inject", [](Request& r) {
      r.response().header().Set("X-Value", "a\r\nX-Evil: 1");
      r.response().NoContent(204);
      return Ok();
    });
    // Waits until `barrier_` requests are inside at once.
    server_.GET("/together", [this](Request& r) {
      std::unique_lock lock(mu_);
      ++inside_;
      cv_.notify_all();
      const bool all = cv_.wait_for(lock, 5s, [&] { return inside_ >= barrier_ || tearing_down_; });
      r.response().NoContent(all ? 204 : 503);
      return Ok();
    });
    // Reads nothing until the gate opens, then the whole body.
    server_.POST("/gated", [this](Request& r) -> Status {
      Note([&] { ++gated_; });
      gate_.wait();
      auto body = r.ReadAll(32 << 20);
      if (!body) return Fail(body.error());
      r.response().Blob(200, "text/plain", std::to_string(body->size()));
      return Ok();
    });
    // Reads nothing; waits for its context to end.
    server_.POST("/hold", [this](Request& r) {
      Note([&] { ++held_; });
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, r.context().StopToken(), 5s, [] { return false; });
      Note([&] { cancelled_ += r.context().Cancelled() ? 1 : 0; });
      r.response().NoContent(204);
      return Ok();
    });
    // Waits for the gate, whether its request is cancelled or not.
    server_.GET("/stall", [this](Request& r) {
      Note([&] { ++stalled_; });
      gate_.wait();
      r.response().NoContent(204);
      return Ok();
    });
    // Answers 16 KiB once the gate opens.
    server_.GET("/gated-big", [this](Request& r) {
      gate_.wait();
      r.response().Blob(200, "application/octet-stream", std::string(kGatedBig, 'g'));
      return Ok();
    });
    server_.GET("/big", [this](Request& r) {
      Note([&] { ++big_; });
      r.response().Blob(200, "application/octet-stream", std::string(64 * 1024, 'b'));
      return Ok();
    });
    ServeOptions options;
    options.header_timeout = 700ms;
    options.io_threads = 2;
    Serve(options);
  }

  // Releases every handler that waits on the fixture and stops the listener
  // before the fixture's members go: a handler still running would use them.
  void TearDown() override {
    OpenGate();
    Note([&] { tearing_down_ = true; });
    listener_.reset();
  }

  // One I/O thread and a pool of exactly one worker: a request that holds
  // its worker leaves none for the next.
  static ServeOptions OneWorker() {
    ServeOptions options;
    options.io_threads = 1;
    options.min_workers = options.runnable_workers = options.max_workers = 1;
    return options;
  }

  void Serve(const ServeOptions& options) {
    listener_.reset();
    auto tls = NewTLSContext(Certificate().first, Certificate().second);
    ASSERT_TRUE(tls) << tls.error().Text();
    auto l = Listener::Open(server_, "127.0.0.1:0", *tls, options);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    listener_->Start();
  }

  std::unique_ptr<H2Client> Connect(H2Client::Options o = {}) {
    auto c = H2Client::Connect(listener_->port(), o);
    EXPECT_TRUE(c->ok()) << c->error();
    EXPECT_EQ(c->alpn(), "h2");
    return c;
  }

  // A request on a new connection is answered ("hi <tag>"), whatever the
  // other connections do.
  void ExpectANewConnectionServed(const std::string& tag) {
    auto other = Connect();
    auto r = other->Do("GET", "/hello?n=" + tag);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hi " + tag);
  }

  template <class F>
  void Note(F&& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  void OpenGate() {
    if (!gate_open_) {
      gate_open_ = true;
      gate_promise_.set_value();
    }
  }

  Server server_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int barrier_ = 1;
  bool tearing_down_ = false;
  int held_ = 0;
  int cancelled_ = 0;
  int big_ = 0;
  int gated_ = 0;
  int stalled_ = 0;
  static constexpr size_t kGatedBig = 16 * 1024;
  std::vector<std::string> body_errors_;
  std::promise<void> gate_promise_;
  std::shared_future<void> gate_ = gate_promise_.get_future().share();
  bool gate_open_ = false;
};

// Header fields of an answer that both protocols must carry alike.
std::map<std::string, std::string> ComparableFields(const Headers& h) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : h) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "date" || n == "connection") continue;
    out[n] = value;
  }
  return out;
}

TEST_F(H2Test, AnswersEqualThoseOfHTTP11) {
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"GET", "/hello?n=7", ""},     {"HEAD", "/hello", ""},   {"POST", "/echo", "some bytes"},
      {"GET", "/no/such/route", ""}, {"DELETE", "/hello", ""}, {"GET", "/inject", ""},
  };
  auto h2 = Connect();
  auto h1 = TestClient::Connect(listener_->port(), true);
  ASSERT_TRUE(h1->ok()) << h1->error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = h1->Do(c.method, c.target, {}, c.body);
    ASSERT_TRUE(a) << h1->error();
    auto b = h2->Do(c.method, c.target, {},
                    c.body.empty() ? std::nullopt : std::optional<std::string_view>(c.body));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, a->status);
    EXPECT_EQ(b->body, a->body);
    auto fa = ComparableFields(a->header);
    auto fb = ComparableFields(b->header);
    if (c.target.starts_with("/hello?")) {
      EXPECT_EQ(fa["x-proto"], "HTTP/1.1");
      EXPECT_EQ(fb["x-proto"], "HTTP/2.0");
      fa.erase("x-proto");
      fb.erase("x-proto");
    }
    EXPECT_EQ(fb, fa);
    EXPECT_TRUE(b->header.Has("date"));
  }
}

TEST_F(H2Test, StreamsOfOneConnectionRunConcurrently) {
  barrier_ = 8;
  auto c = Connect();
  std::vector<int32_t> ids;
  for (int i = 0; i < barrier_; ++i) ids.push_back(c->Start("GET", "/together"));
  for (int32_t id : ids) {
    auto r = c->Wait(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
  }
}

TEST_F(H2Test, SlowSmallBodiesHoldNoWorker) {
  Serve(OneWorker());
  // With one worker, a handler waiting for any of these bodies would leave
  // none for the request below.
  auto slow = Connect();
  std::vector<int32_t> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(slow->Start("POST", "/echo", {{"content-length", "10"}}, true));
    slow->Send(ids.back(), "ab", false);
  }
  slow->Until([] { return false; }, 50ms);
  auto other = Connect();
  auto r = other->Do("GET", "/hello?n=free");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi free");
  slow->Send(ids[0], "cdefghij", true);
  r = slow->Wait(ids[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdefghij");
}

TEST_F(H2Test, RequestBodyIsHeldWholeBeforeTheHandlerRuns) {
  auto c = Connect();
  const std::string body(4 << 20, 'x');
  const int32_t id = c->Start("POST", "/gated", {}, true);
  c->Send(id, body, true);
  // The server stores the body as it arrives, past the stream's window,
  // and starts the handler only once it is whole.
  ASSERT_TRUE(c->Until([&] { return c->body_sent(id) == body.size(); }, 5s));
  ASSERT_TRUE(WaitFor([&] { return gated_ == 1; }));
  OpenGate();
  auto r = c->Wait(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(body.size()));
}

TEST_F(H2Test, StalledLargeBodiesHoldNoWorker) {
  Serve(OneWorker());
  // Uploads that declare 5 MB and stall after one stream window: with one
  // worker, a handler waiting for any of them would leave none for the
  // request below.
  auto slow = Connect();
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(slow->Start("POST", "/echo", {{"content-length", "5000000"}}, true));
    slow->Send(ids.back(), std::string(kH2StreamWindow, 's'), false);
  }
  slow->Until([] { return false; }, 300ms);
  ExpectANewConnectionServed("free");
}

TEST_F(H2Test, BodiesHeldAtOnceStayWithinTheBudget) {
  ServeOptions options;
  options.io_threads = 2;
  options.body_budget_bytes = 1000;
  Serve(options);
  auto c = Connect();
  // The first body holds 800 bytes of the budget while it arrives; the
  // second finds no room.
  const int32_t first = c->Start("POST", "/echo", {{"content-length", "800"}}, true);
  c->Send(first, "abc", false);
  c->Until([] { return false; }, 100ms);
  auto r = c->Do("POST", "/echo", {{"content-length", "800"}}, std::string(800, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // A body of unknown length takes its share as it grows.
  r = c->Do("POST", "/echo", {}, std::string(300, 'y'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // Once the first has been answered its share is free again.
  c->Send(first, std::string(797, 'd'), true);
  r = c->Wait(first);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = c->Do("POST", "/echo", {}, std::string(800, 'e'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(H2Test, RoutesRefuseBodiesPastTheirLimitFromTheHead) {
  auto c = Connect();
  struct Case {
    const char* name;
    H2Client::Fields fields;
  };
  // No DATA is sent: the route answers from the head alone, at once.
  const Case cases[] = {
      {"declared over the route's limit", {{"content-length", "101"}, {"expect", "100-continue"}}},
      {"no declared length", {{"expect", "100-continue"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int32_t id = c->Start("POST", "/limited", k.fields, true);
    ASSERT_TRUE(c->Until([&] { return c->reply(id).status != 0; }, 2s));
    EXPECT_EQ(c->reply(id).status, 400);
    auto r = c->Wait(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "over the route's limit");
  }
  auto r = c->Do("POST", "/limited", {{"content-length", "5"}}, "fives");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fives");
}

TEST_F(H2Test, ResetCancelsTheRequestAndReturnsItsWindow) {
  auto c = Connect();
  // Streams reset while their bodies arrive: together they send more than
  // the connection's window, which only holds if the server gives their
  // bytes' share of it back.
  const std::string piece(kH2StreamWindow, 'p');
  const int rounds = kH2ConnectionWindow / static_cast<int>(piece.size()) + 2;
  for (int i = 0; i < rounds; ++i) {
    const int32_t id = c->Start("POST", "/hold", {}, true);
    c->Send(id, piece, false);
    ASSERT_TRUE(c->Until([&] { return c->body_sent(id) == piece.size(); }, 5s)) << i;
    c->Reset(id, NGHTTP2_CANCEL);
    c->Until([] { return false; }, 10ms);
  }
  EXPECT_EQ(held_, 0);  // no handler ran for a body that never ended
  // A reset cancels a running request.
  for (int i = 0; i < 3; ++i) {
    const int32_t id = c->Start("POST", "/hold", {}, true);
    c->Send(id, "whole", true);
    ASSERT_TRUE(c->Until([&] { return c->body_sent(id) == 5; }, 5s)) << i;
    ASSERT_TRUE(WaitFor([&] { return held_ == i + 1; }));
    c->Reset(id, NGHTTP2_CANCEL);
    c->Until([] { return false; }, 10ms);
    ASSERT_TRUE(WaitFor([&] { return cancelled_ == i + 1; })) << "reset did not cancel " << i;
  }
  // The connection still carries a body larger than its window.
  const std::string big(3 << 20, 'z');
  auto r = c->Do("POST", "/echo", {}, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), big.size());
}

TEST_F(H2Test, AClientThatNeverReadsGetsNoMoreThanTheStreamLimit) {
  // Answers larger than the client's window stay open until it reads, so
  // only the allowed number of them is ever produced and held.
  H2Client::Options o;
  o.streams_before_settings = 1000;
  auto lazy = Connect(o);
  const int total = static_cast<int>(kH2MaxConcurrentStreams) + 50;
  std::vector<int32_t> ids;
  for (int i = 0; i < total; ++i) ids.push_back(lazy->Start("GET", "/big"));
  ASSERT_TRUE(lazy->WriteOnly(5s));
  ASSERT_TRUE(WaitFor([&] { return big_ == static_cast<int>(kH2MaxConcurrentStreams); }));
  std::this_thread::sleep_for(300ms);
  // Others are served meanwhile.
  auto other = Connect();
  auto r = other->Do("GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Once it reads, the accepted streams complete and the rest were refused.
  ASSERT_TRUE(lazy->Until(
      [&] {
        for (int32_t id : ids) {
          if (!lazy->reply(id).closed) return false;
        }
        return true;
      },
      10s));
  int complete = 0, refused = 0;
  for (int32_t id : ids) {
    const H2Reply& rep = lazy->reply(id);
    if (rep.status == 200 && rep.body.size() == 64 * 1024) ++complete;
    if (rep.reset && rep.reset_code == NGHTTP2_REFUSED_STREAM) ++refused;
  }
  EXPECT_EQ(complete, static_cast<int>(kH2MaxConcurrentStreams));
  EXPECT_EQ(refused, total - complete);
  EXPECT_EQ(big_, static_cast<int>(kH2MaxConcurrentStreams));
}

TEST_F(H2Test, LimitsOfHTTP11Apply) {
  ServeOptions options;
  options.io_threads = 2;
  options.header_timeout = 500ms;
  options.max_body_bytes = 1000;
  options.body_idle_timeout = 300ms;
  Serve(options);
  auto c = Connect();
  struct Case {
    std::string name;
    H2Client::Fields fields;
    std::string body;
    bool end;
    int status;
    std::string answer;  // "" : not compared
  };
  const Case cases[] = {
      // Past the body limit the transport answers, whatever the route would
      // have made of a failed read.
      {"declared body too long",
       {{"content-length", "5000"}},
       std::string(5000, 'b'),
       true,
       413,
       "413 Request Entity Too Large"},
      {"body too long", {}, std::string(5000, 'b'), true, 413, "413 Request Entity Too Large"},
      {"body stalls", {}, "only this", false, 408, ""},
      {"within limits", {}, std::string(1000, 'k'), true, 200, std::string(1000, 'k')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int32_t id = c->Start("POST", "/strict", k.fields, true);
    c->Send(id, k.body, k.end);
    auto r = c->Wait(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (!k.answer.empty()) {
      EXPECT_EQ(r->body, k.answer);
    }
  }
  // Without streams the connection ends after the header limit.
  EXPECT_FALSE(c->Until([] { return false; }, 2s));
  EXPECT_TRUE(c->goaway() || c->eof());
}

TEST_F(H2Test, AFieldPastTheHeaderDecoderLimitEndsOnlyItsConnection) {
  // The server's header decoder refuses one field above 64 KiB (encoded) as
  // a compression error of the whole connection: GOAWAY(COMPRESSION_ERROR),
  // then the connection closes; the server goes on. The client sends the
  // field whole. Depending on timing the client either reads the GOAWAY or
  // finds the connection gone while still writing the header block, and a
  // second request on it is then either refused by the client library
  // (REFUSED_STREAM, no status) or fails to be written: never answered.
  H2Client::Options o;
  o.timeout = 3s;
  auto c = Connect(o);
  auto r = c->Do("GET", "/hello", {{"x-big", std::string(200 * 1024, 'h')}});
  EXPECT_FALSE(r && r->status != 0);
  EXPECT_FALSE(c->Until([] { return false; }, 3s));
  EXPECT_TRUE(c->eof()) << "the server closed the connection";
  if (c->goaway()) {
    EXPECT_EQ(c->goaway_code(), static_cast<uint32_t>(NGHTTP2_COMPRESSION_ERROR));
  }
  r = c->Do("GET", "/hello");
  EXPECT_FALSE(r && r->status != 0) << "answered on the ended connection";
  auto again = Connect();
  r = again->Do("GET", "/hello?n=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi 2");
}

TEST_F(H2Test, GracefulStopAnswersRunningStreamsAfterGoaway) {
  auto c = Connect();
  const int32_t id = c->Start("POST", "/gated", {}, true);
  c->Send(id, "abc", true);
  c->Until([&] { return c->body_sent(id) == 3; }, 5s);
  ASSERT_TRUE(WaitFor([&] { return gated_ == 1; }));
  std::future<bool> stopped =
      std::async(std::launch::async, [&] { return listener_->Shutdown(5s); });
  ASSERT_TRUE(c->Until([&] { return c->goaway(); }, 5s));
  EXPECT_EQ(c->goaway_code(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  OpenGate();
  auto r = c->Wait(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "3");
  EXPECT_TRUE(stopped.get());
}

TEST_F(H2Test, StopCancelsRunningStreams) {
  auto c = Connect();
  const int32_t id = c->Start("POST", "/hold", {}, true);
  c->Send(id, "x", true);
  c->Until([&] { return c->body_sent(id) == 1; }, 5s);
  ASSERT_TRUE(WaitFor([&] { return held_ == 1; }));
  listener_->Stop();
  EXPECT_TRUE(WaitFor([&] { return cancelled_ == 1; }));
}

TEST_F(H2Test, AHeaderListPastTheLimitEndsItsConnection) {
  ServeOptions options;
  options.io_threads = 2;
  options.max_header_bytes = 8 * 1024;
  Serve(options);
  struct Case {
    const char* name;
    H2Client::Fields fields;
    bool answered;  // 431; else the stream is reset
  };
  // The second list costs the client a few KB: one entry of the header
  // table, then thousands of one-byte references to it (12 MB decoded); the
  // server stops reading it at twice the limit.
  const Case cases[] = {
      {"one large field", {{"x-big", std::string(12 * 1024, 'h')}}, true},
      {"one table entry named again and again",
       H2Client::Fields(4000, {"x-bomb", std::string(3000, 'b')}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client::Options o;
    o.timeout = 3s;
    auto c = Connect(o);
    auto r = c->Do("GET", "/hello", k.fields);
    ASSERT_TRUE(r);
    if (k.answered) {
      EXPECT_EQ(r->status, 431);
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    } else {
      EXPECT_EQ(r->status, 0);
      EXPECT_TRUE(r->reset);
    }
    ASSERT_TRUE(c->Until([&] { return c->goaway(); }, 2s)) << "no GOAWAY";
    EXPECT_EQ(c->goaway_code(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    r = c->Do("GET", "/hello");
    EXPECT_FALSE(r && r->status != 0) << "answered after GOAWAY";
    EXPECT_FALSE(c->Until([] { return false; }, 3s));
    EXPECT_TRUE(c->eof()) << "the server kept the connection";
  }
  ExpectANewConnectionServed("2");
}

TEST_F(H2Test, ResetStreamsCountUntilTheirChainsReturn) {
  Serve(OneWorker());
  // The only worker runs the first request (held at the gate); the others
  // wait for it.
  auto c = Connect();
  std::vector<int32_t> first;
  for (uint32_t i = 0; i < kH2MaxConcurrentStreams; ++i) first.push_back(c->Start("GET", "/stall"));
  ASSERT_TRUE(c->WriteOnly(5s));
  c->Ping();
  ASSERT_TRUE(c->Until([&] { return c->pongs() == 1; }, 5s));
  ASSERT_TRUE(WaitFor([&] { return stalled_ == 1; }));
  // Reset streams whose requests wait: the client counts 80 streams fewer
  // and opens 80 more, but the reset ones still count until their chains
  // are done with them, so the new ones are refused.
  constexpr int kReset = 80;
  for (int i = 1; i <= kReset; ++i) c->Reset(first[i], NGHTTP2_CANCEL);
  std::vector<int32_t> more;
  for (int i = 0; i < kReset; ++i) more.push_back(c->Start("GET", "/stall"));
  ASSERT_TRUE(c->Until(
      [&] {
        for (int32_t id : more) {
          if (!c->reply(id).closed) return false;
        }
        return true;
      },
      5s));
  for (int32_t id : more) {
    EXPECT_TRUE(c->reply(id).reset && c->reply(id).reset_code == NGHTTP2_REFUSED_STREAM)
        << "stream " << id << " was taken: status " << c->reply(id).status;
  }
  // The reset requests never run; the others are answered.
  OpenGate();
  for (size_t i = kReset + 1; i < first.size(); ++i) {
    auto r = c->Wait(first[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 204);
  }
  c->Until([] { return false; }, 100ms);
  int ran = 0;
  Note([&] { ran = stalled_; });
  EXPECT_EQ(ran, static_cast<int>(kH2MaxConcurrentStreams) - kReset);
  // With the chains returned, streams are taken again.
  auto r = c->Do("GET", "/hello?n=again");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi again");
}

TEST_F(H2Test, AConnectionThatKeepsResettingStreamsIsEnded) {
  // The shape of a rapid-reset flood: each stream reset as soon as it is
  // opened. The connection gets GOAWAY(ENHANCE_YOUR_CALM) once its reset
  // budget is spent (the library's own limit comes far later).
  auto c = Connect();
  int pairs = 0;
  for (; pairs < 900 && !c->goaway() && !c->eof(); ++pairs) {
    const int32_t id = c->Start("GET", "/hello");
    if (id <= 0 || !c->WriteOnly(2s)) break;
    c->Reset(id, NGHTTP2_CANCEL);
    if (!c->WriteOnly(2s)) break;
    if (pairs % 10 == 0) c->Until([] { return false; }, 1ms);
  }
  ASSERT_TRUE(c->Until([&] { return c->goaway(); }, 2s)) << "no GOAWAY after " << pairs;
  EXPECT_EQ(c->goaway_code(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_GE(pairs, static_cast<int>(kH2ResetBurst));
  EXPECT_FALSE(c->Until([] { return false; }, 3s));
  EXPECT_TRUE(c->eof());
  ExpectANewConnectionServed("other");
}

TEST_F(H2Test, GracefulStopDeliversEveryAnswer) {
  // 4 connections x 50 streams in flight when the stop begins. While the
  // handlers finish, the clients read nothing but keep sending (PINGs, as a
  // client acknowledging data would send WINDOW_UPDATEs): a connection that
  // closes with those bytes unread resets, and its answers still queued in
  // the sending system are dropped.
  constexpr int kConns = 4, kStreams = 50;
  H2Client::Options o;
  o.window = 1 << 20;
  o.connection_window = 1 << 30;
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::vector<int32_t>> ids(kConns);
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(Connect(o));
    for (int j = 0; j < kStreams; ++j) ids[i].push_back(clients[i]->Start("GET", "/gated-big"));
    ASSERT_TRUE(clients[i]->WriteOnly(5s));
    clients[i]->Ping();
    ASSERT_TRUE(clients[i]->Until([&] { return clients[i]->pongs() == 1; }, 5s));
  }
  std::future<bool> stopped =
      std::async(std::launch::async, [&] { return listener_->Shutdown(10s); });
  for (auto& c : clients) ASSERT_TRUE(c->Until([&] { return c->goaway(); }, 5s));
  OpenGate();
  for (int round = 0; round < 50; ++round) {
    for (auto& c : clients) {
      c->Ping();
      c->WriteOnly(1s);
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::future<int>> received;
  for (int i = 0; i < kConns; ++i) {
    received.push_back(std::async(std::launch::async, [&, i] {
      H2Client& c = *clients[i];
      c.Until(
          [&] {
            for (int32_t id : ids[i]) {
              if (!c.reply(id).closed) return false;
            }
            return true;
          },
          10s);
      int whole = 0;
      for (int32_t id : ids[i]) {
        const H2Reply& r = c.reply(id);
        if (r.closed && !r.reset && r.status == 200 && r.body.size() == kGatedBig) ++whole;
      }
      return whole;
    }));
  }
  int whole = 0;
  for (auto& f : received) whole += f.get();
  EXPECT_EQ(whole, kConns * kStreams);
  EXPECT_TRUE(stopped.get());
}

TEST_F(H2Test, ClientsWithoutH2GetHTTP11) {
  H2Client::Options o;
  o.alpn = {"http/1.1"};
  auto c = H2Client::Connect(listener_->port(), o);
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(c->alpn(), "http/1.1");
}

}  // namespace
}  // namespace pkg::api::httpserver
