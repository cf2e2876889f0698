/*
 * Drives TaskGroup through its lifecycle: keyed tasks with per-task deadlines, duplicate-key
 * refusal, Cancel refusing new work, Wait bounded by a steady-clock deadline, and reporting of a
 * task that throws. Tasks signal back through promises and shared futures, so each test controls
 * exactly when a task may end. Wait must be called after any blocking task has been released, or
 * it runs out its deadline and fails.
 */
#include "platform/taskgroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errorlog.hpp"

namespace vost {
namespace {

using namespace std::chrono_literals;

// Turns a relative wait into the absolute steady-clock deadline that Wait takes.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A task's own deadline fires its stop token; its key is live exactly while it runs and
// cannot be taken twice.
TEST(TaskGroup, DeadlineStopsTaskAndKeysTrackLiveTasks) {
  TaskGroup tasks;
  std::promise<bool> short_fired;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // SleepFor returns false when its token fires, so the promise receives true only if the 50 ms
  // deadline cut the 30 s sleep short.
  ASSERT_TRUE(tasks.Start("op-1", 50ms, [&](std::stop_token stop) { short_fired.set_value(!SleepFor(stop, 30s)); }));
  // The shared future is captured by value, so the task keeps it valid independent of this scope.
  ASSERT_TRUE(tasks.Start("op-2", TaskGroup::kNoDeadline, [released](std::stop_token) { released.wait(); }));
  EXPECT_TRUE(tasks.Running("op-2"));
  EXPECT_FALSE(tasks.Running("op-3"));
  auto again = tasks.Start("op-2", 1s, [](std::stop_token) {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::conflict));

  EXPECT_TRUE(short_fired.get_future().get());
  // Releasing op-2 first is required; otherwise Wait would block its full 10 s and fail.
  release->set_value();
  ASSERT_TRUE(tasks.Wait(in(10s)));
  EXPECT_FALSE(tasks.Running("op-1"));
  EXPECT_FALSE(tasks.Running("op-2"));
  EXPECT_EQ(tasks.Size(), 0u);
  EXPECT_TRUE(tasks.Start("op-2", 1s, [](std::stop_token) {})) << "a finished key is free again";
}

// Cancel stops every task and refuses new ones; Wait ends at its deadline while a task
// ignores its token, and succeeds once it returns.
TEST(TaskGroup, CancelAndBoundedWait) {
  TaskGroup tasks;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::promise<void> started;
  std::atomic<int> stopped{0};
  // Three tasks share the empty key, so an empty key is evidently not checked for uniqueness.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tasks.Start("", TaskGroup::kNoDeadline, [&](std::stop_token stop) {
      if (!SleepFor(stop, 30s)) ++stopped;
    }));
  ASSERT_TRUE(tasks.Start("stubborn", TaskGroup::kNoDeadline, [&, released](std::stop_token) {
    started.set_value();
    released.wait();
  }));
  // Waiting here ensures the stubborn task is running before Cancel, so Running("stubborn") below
  // reflects a live task.
  started.get_future().wait();
  tasks.Cancel();
  auto late = tasks.Start("late", 1s, [](std::stop_token) {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::unavailable));

  auto timed = tasks.Wait(in(100ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(ErrorKind::timeout));
  EXPECT_TRUE(tasks.Running("stubborn"));
  release->set_value();
  ASSERT_TRUE(tasks.Wait(in(10s)));
  // All three sleepers saw their token fire, which shows Cancel reached every task.
  EXPECT_EQ(stopped.load(), 3);
}

TEST(TaskGroup, ThrowingTaskIsReported) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink is called from a task thread, so lines are guarded by the mutex.
  errorlog::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    TaskGroup tasks;
    ASSERT_TRUE(tasks.Start("bad", 1s, [](std::stop_token) { throw std::runtime_error("exploded"); }));
    ASSERT_TRUE(tasks.Wait(in(10s)));
    EXPECT_FALSE(tasks.Running("bad"));
  }
  // Resetting the sink after the inner scope means the group is already destroyed and nothing can
  // log through the captured references.
  errorlog::SetSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("exploded"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vost
