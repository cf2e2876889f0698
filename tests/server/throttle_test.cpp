// Admission limits on their own: the ceremony buckets and the per-holder request caps.
#include "server/throttle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/http/recorder.hpp"

namespace vost::server {
namespace {

using namespace std::chrono_literals;

TEST(CeremonyLimiter, BucketsRefillAndForgetIdleClients) {
  std::chrono::steady_clock::time_point now{};
  CeremonyLimiter limiter({.global_per_second = 100, .global_burst = 100, .client_per_second = 1, .client_burst = 2,
                           .max_clients = 2},
                          [&] { return now; });
  EXPECT_FALSE(limiter.Take("a"));
  EXPECT_FALSE(limiter.Take("a"));
  EXPECT_EQ(limiter.Take("a"), 1);
  EXPECT_FALSE(limiter.Take("b"));
  // A third client while two are remembered: "b" has refilled and is forgotten, "a" is not.
  now += 1s;
  EXPECT_FALSE(limiter.Take("c"));
  EXPECT_FALSE(limiter.Take("a"));
  EXPECT_EQ(limiter.Take("a"), 1);
  // Unknown clients share only the global bucket.
  CeremonyLimiter shared({.global_per_second = 1, .global_burst = 1}, [&] { return now; });
  EXPECT_FALSE(shared.Take(""));
  EXPECT_EQ(shared.Take(""), 1);
}

// Handlers that call back into the capped handler while they run show the cap without
// threads: a holder gets its limit of nested requests, the next is refused, others pass.
TEST(ConcurrencyCap, RefusesBeyondTheHolderAndTotalLimits) {
  auto cap = std::make_shared<ConcurrencyCap>(3, 5);
  std::vector<std::pair<std::string, int>> seen;
  httpserver::Handler capped;
  std::function<void(const std::vector<std::string>&, std::size_t)> nest = [&](const std::vector<std::string>& holders,
                                                                                std::size_t i) {
    if (i == holders.size()) return;
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", "/" + std::to_string(i));
    req.headers.set("X-Holder", holders[i]);
    httpserver::Recorder w;
    capped(req, w);
    if (w.status() != 200) nest(holders, i + 1);  // refused: the chain goes on outside
    seen.emplace_back(holders[i], w.status());
  };
  std::vector<std::string> order;
  capped = LimitConcurrency(
      cap, [](const httpserver::Request& r) { return std::string(r.headers.get("X-Holder")); },
      [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
        nest(order, std::stoul(req.path.substr(1)) + 1);
        w.write_header(200);
      });
  order = {"a", "a", "a", "a", "b", "b", "c", "d"};
  nest(order, 0);
  std::vector<std::pair<std::string, int>> want = {{"d", 429}, {"c", 429}, {"b", 200}, {"b", 200}, {"a", 429},
                                                   {"a", 200}, {"a", 200}, {"a", 200}};
  EXPECT_EQ(seen, want);
  ASSERT_EQ(seen.size(), 8u);
  // Every slot is free again.
  seen.clear();
  order = {"a", "a", "a"};
  nest(order, 0);
  EXPECT_EQ(seen.size(), 3u);
  for (const auto& [holder, status] : seen) EXPECT_EQ(status, 200) << holder;
}

}  // namespace
}  // namespace vost::server
