// Streams asking at about the same time share one observation pass, never an older one.
#include "targets/shared_pass.hpp"

#include "targets/shared_observer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vost::targets {
namespace {

using namespace std::chrono_literals;

// Polls up to 3000 times at 10ms intervals, about 30s, then checks once more so the result
// reflects the final state.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// Runs that each wait to be released, numbered from 1.
struct HeldRuns {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  std::atomic<int> begun{0};

  // The number comes from the atomic counter before the lock is taken, so runs are numbered in the
  // order they begin. Each run blocks until release reaches its number.
  int run() {
    const int n = ++begun;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released >= n; });
    return n;
  }
  // This sets the threshold rather than adding to it. release(n) frees every run numbered up to n,
  // including ones that have not begun yet.
  void release(int n) {
    std::lock_guard lock(mu);
    released = n;
    cv.notify_all();
  }
};

// Next accepts only a run that began after the call. Callers arriving while run 1 is under way
// both wait for run 2, and that single run serves them.
TEST(SharedPass, CallersShareARunBegunAfterTheyAsked) {
  HeldRuns runs;
  SharedPass<int> pass([&](std::stop_token) { return runs.run(); });

  auto first = std::async(std::launch::async, [&] { return *pass.Next({}); });
  ASSERT_TRUE(eventually([&] { return runs.begun.load() == 1; }));
  // These two ask while run 1 is under way: run 1 began too early for them.
  auto second = std::async(std::launch::async, [&] { return *pass.Next({}); });
  auto third = std::async(std::launch::async, [&] { return *pass.Next({}); });
  // The count includes the first caller, still waiting on run 1.
  ASSERT_TRUE(eventually([&] { return pass.waiting() == 3; }));

  runs.release(1);
  EXPECT_EQ(first.get(), 1);
  // Run 2 starts only after run 1 has finished, so at most one run is under way.
  ASSERT_TRUE(eventually([&] { return runs.begun.load() == 2; }));
  runs.release(2);
  EXPECT_EQ(second.get(), 2);
  EXPECT_EQ(third.get(), 2);
  EXPECT_EQ(runs.begun.load(), 2) << "one run served both";
  EXPECT_EQ(pass.runs(), 2u);

  // A later caller gets a run of its own.
  runs.release(3);
  EXPECT_EQ(*pass.Next({}), 3);
}

// A stopped waiter returns nullptr at once. The run it was waiting on still completes for the
// leader, and afterwards nobody is counted as waiting.
TEST(SharedPass, StopEndsTheWait) {
  HeldRuns runs;
  SharedPass<int> pass([&](std::stop_token) { return runs.run(); });
  auto leader = std::async(std::launch::async, [&] { return *pass.Next({}); });
  ASSERT_TRUE(eventually([&] { return runs.begun.load() == 1; }));

  std::stop_source stop;
  auto follower = std::async(std::launch::async, [&] { return pass.Next(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return pass.waiting() == 2; }));
  stop.request_stop();
  EXPECT_EQ(follower.get(), nullptr);
  runs.release(1);
  EXPECT_EQ(leader.get(), 1);
  EXPECT_EQ(pass.waiting(), 0u);
}

// A run's own stop token is requested only when every caller waiting for it has left.
TEST(SharedPass, ARunStopsOnlyWhenNobodyWaitsForIt) {
  HeldRuns runs;
  std::vector<std::stop_token> tokens;
  std::mutex mu;
  SharedPass<int> pass([&](std::stop_token token) {
    {
      std::lock_guard lock(mu);
      tokens.push_back(token);
    }
    return runs.run();
  });
  // The run lambda appends tokens on another thread, so reads also take mu.
  auto token = [&](std::size_t i) {
    std::lock_guard lock(mu);
    return tokens.at(i);
  };

  // The caller running the pass leaves; another still waits for it, so it goes on.
  std::stop_source leader_stop, follower_stop;
  auto leader = std::async(std::launch::async, [&] { return pass.Next(leader_stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return runs.begun.load() == 1; }));
  // Recent with a zero age limit joins the run already under way, whereas Next would wait for a
  // newer one.
  auto follower = std::async(std::launch::async, [&] { return pass.Recent(follower_stop.get_token(), 0s); });
  ASSERT_TRUE(eventually([&] { return pass.waiting() == 2; }));
  leader_stop.request_stop();
  EXPECT_FALSE(token(0).stop_requested());
  runs.release(1);
  // The leader had stopped, so it gets nullptr even though its run finished.
  EXPECT_EQ(leader.get(), nullptr);
  ASSERT_NE(follower.get(), nullptr) << "the run under way served the caller who joined it";

  // Everyone leaves: the run is stopped, and its result never becomes the latest.
  std::stop_source alone;
  auto abandoned = std::async(std::launch::async, [&] { return pass.Next(alone.get_token()); });
  ASSERT_TRUE(eventually([&] { return runs.begun.load() == 2; }));
  alone.request_stop();
  // The only waiter left, so the run's token is stopped.
  EXPECT_TRUE(token(1).stop_requested());
  runs.release(2);
  EXPECT_EQ(abandoned.get(), nullptr);
  // A one-hour limit returns run 1's result, showing that the stopped run 2 was discarded instead
  // of recorded as latest.
  EXPECT_EQ(*pass.Recent({}, 1h), 1) << "the stopped run's result is not handed out";
}

// Recent reuses the latest result when it is younger than the limit, and otherwise runs. Next
// always runs. A 0s limit makes any earlier result too old.
TEST(SharedPass, RecentTakesAYoungResult) {
  std::atomic<int> n{0};
  SharedPass<int> pass([&](std::stop_token) { return ++n; });
  EXPECT_EQ(*pass.Recent({}, 1h), 1) << "nothing yet: a run";
  EXPECT_EQ(*pass.Recent({}, 1h), 1) << "young enough";
  EXPECT_EQ(*pass.Next({}), 2) << "Next never takes an older result";
  EXPECT_EQ(*pass.Recent({}, 0s), 3) << "too old";
}

// Machine reads observing one target at the same moment share one observation (one SSH
// session); another target, or a request after it ended, gets its own.
TEST(SharedObserver, SimultaneousObservationsShareOneSession) {
  // The inner observer records each host/target it is asked for and blocks in HeldRuns, so the
  // test controls when each session ends.
  struct Held final : Observer {
    HeldRuns* runs;
    mutable std::mutex mu;
    mutable std::vector<std::string> seen;
    Result<host::Snapshot> Observe(std::stop_token, const inventory::Host& h, std::string_view target) const override {
      {
        std::lock_guard lock(mu);
        seen.push_back(h.id + "/" + std::string(target));
      }
      host::Snapshot s;
      s.ActiveRelease = std::to_string(runs->run());
      return s;
    }
  };
  HeldRuns runs;
  Held inner;
  inner.runs = &runs;
  SharedObserver shared(inner);
  inventory::Host h{.id = "h1", .name = "one", .observe = {.target = "vost@10.0.0.1", .port = 22}, .deploy = {}};
  auto observe = [&](std::string target) {
    // target is captured by value because the future runs after observe returns. h, shared and
    // runs live for the whole test, so they are captured by reference.
    return std::async(std::launch::async, [&, target] { return shared.Observe({}, h, target).value().ActiveRelease; });
  };
  auto first = observe("api");
  ASSERT_TRUE(eventually([&] { return runs.begun.load() == 1; }));
  std::vector<std::future<std::string>> joined;
  for (int i = 0; i < 5; ++i) joined.push_back(observe("api"));
  // Six means the first caller plus the five that joined its session.
  ASSERT_TRUE(eventually([&] { return shared.waiting() == 6; }));
  runs.release(1);
  EXPECT_EQ(first.get(), "1");
  for (auto& j : joined) EXPECT_EQ(j.get(), "1");

  auto other = observe("web");
  ASSERT_TRUE(eventually([&] { return runs.begun.load() == 2; }));
  // release(3) frees "web" as run 2 and lets the next "api" session, run 3, finish without
  // blocking. seen then shows three inner calls for seven requests.
  runs.release(3);
  EXPECT_EQ(other.get(), "2");
  EXPECT_EQ(observe("api").get(), "3");
  EXPECT_EQ(inner.seen, (std::vector<std::string>{"h1/api", "h1/web", "h1/api"}));

  std::stop_source gone;
  gone.request_stop();
  // A token stopped before the call produces an error of kind cancelled.
  auto cancelled = shared.Observe(gone.get_token(), h, "api");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled));
}

}  // namespace
}  // namespace vost::targets
