// Shared calls: one call for concurrent askers, a failure for all of them and
// none kept after it, and askers that leave without ending the call.
#include "pkg/core/in_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/core/request_values.h"

namespace pkg {
namespace {

// A call that answers only when told, counting how often it was started.
class HeldCall {
 public:
  InFlight<int>::Start Start() {
    return [this](const Context& call_ctx, InFlight<int>::Answer answer) {
      std::lock_guard lock(mu_);
      ++starts_;
      ctx_ = call_ctx;
      answer_ = std::move(answer);
    };
  }
  // The context of the call started last.
  Context ctx() {
    std::lock_guard lock(mu_);
    return ctx_;
  }
  void Answer(Result<int> result) {
    InFlight<int>::Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = std::move(answer_);
    }
    answer(std::move(result));
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  int starts_ = 0;
  Context ctx_ = Context::Background();
  InFlight<int>::Answer answer_;
};

// Waits until `n` askers wait for the call of `key`.
void AwaitAskers(const InFlight<int>& in_flight, std::string_view key, size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (in_flight.askers(key) < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(in_flight.askers(key), n);
}

TEST(InFlight, AskersShareOneAnswerAndNoneIsKept) {
  struct Case {
    const char* name;
    Result<int> answer;
  } cases[] = {
      {"success", 7},
      {"failure", Fail("rpc error: code = Unavailable desc = down")},
  };
  for (const auto& c : cases) {
    InFlight<int> in_flight;
    HeldCall call;
    constexpr int kAskers = 8;
    std::vector<std::optional<Result<int>>> got(kAskers);
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i) {
      askers.emplace_back(
          [&, i] { got[i] = in_flight.Join(Context::Background(), "token", call.Start()); });
    }
    AwaitAskers(in_flight, "token", kAskers);
    // Another key is a call of its own.
    HeldCall other;
    std::thread other_asker([&] { in_flight.Join(Context::Background(), "other", other.Start()); });
    AwaitAskers(in_flight, "other", 1);
    call.Answer(c.answer);
    for (auto& t : askers) t.join();
    EXPECT_EQ(call.starts(), 1) << c.name;
    EXPECT_EQ(other.starts(), 1) << c.name;
    for (const auto& g : got) {
      ASSERT_TRUE(g.has_value()) << c.name;
      EXPECT_EQ(g->has_value(), c.answer.has_value()) << c.name;
      if (c.answer) {
        EXPECT_EQ(**g, *c.answer) << c.name;
      } else {
        EXPECT_EQ(g->error().Text(), c.answer.error().Text()) << c.name;
      }
    }
    // The answer is not kept: the next asker starts a call again.
    std::thread next([&] { in_flight.Join(Context::Background(), "token", call.Start()); });
    AwaitAskers(in_flight, "token", 1);
    EXPECT_EQ(call.starts(), 2) << c.name;
    call.Answer(1);
    next.join();
    other.Answer(2);
    other_asker.join();
  }
}

TEST(InFlight, AnAskerThatLeavesEndsNoCallTheLastOneDoes) {
  // The asker that started the call leaves (cancelled), then one whose
  // deadline passes: the call goes on, under the first asker's values, and
  // the asker still waiting gets its answer.
  InFlight<int> in_flight;
  HeldCall call;
  auto [first_ctx, cancel_first] =
      Context::Background().WithValue(kRequestID, std::string("r-1")).WithCancel();
  std::optional<Result<int>> first, late, patient;
  std::thread first_asker([&, ctx = first_ctx] { first = in_flight.Join(ctx, "t", call.Start()); });
  AwaitAskers(in_flight, "t", 1);
  std::thread patient_asker(
      [&] { patient = in_flight.Join(Context::Background(), "t", call.Start()); });
  AwaitAskers(in_flight, "t", 2);
  cancel_first();
  first_asker.join();
  EXPECT_FALSE(first.has_value());
  const auto short_ctx = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  late = in_flight.Join(short_ctx, "t", call.Start());
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(short_ctx.Done());
  EXPECT_EQ(in_flight.askers("t"), 1u);
  EXPECT_FALSE(call.ctx().Done());
  EXPECT_EQ(*call.ctx().Value(kRequestID), "r-1");
  call.Answer(5);
  patient_asker.join();
  ASSERT_TRUE(patient.has_value());
  EXPECT_EQ(patient->value(), 5);
  EXPECT_EQ(call.starts(), 1);
  // An asker already done starts nothing.
  auto [gone, cancel_gone] = Context::Background().WithCancel();
  cancel_gone();
  EXPECT_FALSE(in_flight.Join(gone, "t", call.Start()).has_value());
  EXPECT_EQ(call.starts(), 1);

  // The only asker leaves: its call is cancelled and forgotten, and the next
  // asker starts a new one, which the old one's late answer does not end.
  HeldCall abandoned;
  auto [alone, cancel_alone] = Context::Background().WithCancel();
  std::thread alone_asker([&, ctx = alone] { in_flight.Join(ctx, "t", abandoned.Start()); });
  AwaitAskers(in_flight, "t", 1);
  cancel_alone();
  alone_asker.join();
  EXPECT_TRUE(abandoned.ctx().Cancelled());
  EXPECT_EQ(in_flight.askers("t"), 0u);
  HeldCall fresh;
  std::optional<Result<int>> got;
  std::thread fresh_asker([&] { got = in_flight.Join(Context::Background(), "t", fresh.Start()); });
  AwaitAskers(in_flight, "t", 1);
  abandoned.Answer(Fail(kContextCanceled));
  EXPECT_EQ(in_flight.askers("t"), 1u);
  fresh.Answer(9);
  fresh_asker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 9);
}

TEST(InFlight, AnAnswerFromWithinStart) {
  InFlight<int> in_flight;
  auto got = in_flight.Join(Context::Background(), "k",
                            [](const Context&, InFlight<int>::Answer answer) { answer(3); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 3);
  EXPECT_EQ(in_flight.askers("k"), 0u);
}

}  // namespace
}  // namespace pkg
