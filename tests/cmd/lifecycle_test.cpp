// The server's shutdown and its background passes, in process.
#include "cmd/lifecycle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cmd/periodic.hpp"
#include "http/raw_client.hpp"
#include "platform/errorlog.hpp"

namespace vost::cmd {
namespace {

using namespace std::chrono_literals;

// A server on a loopback port whose handler runs handler; serving until Drain stops it.
struct Serving {
  explicit Serving(httpserver::Handler handler) : http(std::move(handler)) {
    EXPECT_TRUE(http.listen("127.0.0.1:0"));
    thread = std::thread([this] { (void)http.serve(); });
  }
  ~Serving() { thread.join(); }
  httpserver::Server http;
  std::thread thread;
};

// Past the deadline nothing is torn down under a handler or task still running: the process
// ends with the error line and status 1.
TEST(DrainDeathTest, PastTheDeadlineTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> entered;
        Serving s([&](httpserver::Request&, httpserver::ResponseWriter&) {
          entered.set_value();
          std::this_thread::sleep_for(60s);  // ignores its stop token
        });
        testing::RawClient c(s.http.address());
        c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        entered.get_future().wait();
        TaskGroup tasks;
        Drain(s.http, tasks, 200ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "vost-console: http server shutdown: deadline exceeded");
  EXPECT_EXIT(
      {
        Serving s([](httpserver::Request&, httpserver::ResponseWriter&) {});
        TaskGroup tasks;
        (void)tasks.Start("maintenance", TaskGroup::kNoDeadline, [](std::stop_token) { std::this_thread::sleep_for(60s); });
        Drain(s.http, tasks, 200ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "vost-console: tasks: 1 still running at the deadline");
}

// Within the deadline, handlers and tasks that honour their stop tokens end and Drain returns.
TEST(Drain, EndsHandlersAndTasksThatStop) {
  std::promise<void> entered;
  Serving s([&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    entered.set_value();
    (void)SleepFor(req.stop, 60s);
    (void)w.write("bye");
  });
  testing::RawClient c(s.http.address());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();
  TaskGroup tasks;
  std::atomic<int> passes{0};
  std::promise<void> first_pass;
  ASSERT_TRUE(tasks.Start("maintenance", TaskGroup::kNoDeadline, [&](std::stop_token stop) {
    RunPeriodic(stop, 1h, [&](std::stop_token) {
      if (++passes == 1) first_pass.set_value();
    });
  }));
  first_pass.get_future().wait();
  Drain(s.http, tasks, 10s);  // the hour-long tick does not hold it up
  EXPECT_EQ(c.read_response().body, "bye");
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(tasks.Size(), 0u);
}

// A failing step is reported and the next still runs; a step cut short by the shutdown is not
// a failure, and nothing runs after it.
TEST(Maintenance, StepsFailIntoTheErrorLog) {
  std::vector<std::string> lines, ran;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  std::stop_source stop;
  std::vector<MaintenanceStep> steps{
      {"first", [&](std::stop_token) -> Status {
         ran.push_back("first");
         return fail("store: down");
       }},
      {"second", [&](std::stop_token) -> Status {
         ran.push_back("second");
         return {};
       }},
  };
  RunMaintenance(steps, stop.get_token());
  steps[0].run = [&](std::stop_token) -> Status {
    ran.push_back("cut");
    stop.request_stop();
    return fail("store: cancelled", ErrorKind::cancelled);
  };
  RunMaintenance(steps, stop.get_token());
  errorlog::SetSink({});
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "cut"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"maintenance: first failed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("store: down"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vost::cmd
