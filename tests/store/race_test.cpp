// Every conditional transition has exactly one winner, whether the contenders are threads
// of one process or two processes on the same file.
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "store/fixture.hpp"
#include "store/race_ops.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::store {
namespace {

using namespace vost::testing;

// One parameter row: the transition kind and the only refusal message a losing contender may
// return.
struct Race {
  std::string kind;
  std::string refusal;
};

class TransitionRace : public StoreTest, public ::testing::WithParamInterface<Race> {};

TEST_P(TransitionRace, ExactlyOneWinner) {
  const Race& tc = GetParam();
  // Each resource has five contenders: these four threads plus the helper process.
  constexpr int kResources = 16, kThreads = 4;
  ASSERT_TRUE(race::prepare(*store_, tc.kind, kResources));

  std::string go = dir_.file("go");
  Child child((VOST_BINARY_DIR + "/tests/store/store_race_helper"), {path_, go, "race", tc.kind, std::to_string(kResources), "proc"});
  // The threads spin until this flag is set, so they start together with the helper.
  std::atomic<bool> start{false};
  std::vector<std::vector<std::string>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!start) std::this_thread::yield();
      for (int i = 0; i < kResources; ++i)
        outcomes[t].push_back(race::contend(*store_, tc.kind, i, "thread" + std::to_string(t)));
    });
  // The helper polls for this file, so creating it releases the second process at the same moment
  // as the threads.
  std::ofstream(go) << "go";
  start = true;
  for (auto& t : threads) t.join();
  Exit e = child.wait();
  ASSERT_EQ(e.status, 0) << e.err;

  std::map<int, int> winners;
  // Any result other than "ok" must be exactly the expected refusal, so an unrelated error counts
  // as a failure, not as a lost race.
  auto count = [&](int i, const std::string& result) {
    if (result == "ok")
      ++winners[i];
    else
      EXPECT_EQ(result, tc.refusal) << tc.kind << " " << i;
  };
  for (const auto& o : outcomes)
    for (int i = 0; i < kResources; ++i) count(i, o[static_cast<std::size_t>(i)]);
  std::istringstream lines(e.out);
  int seen = 0;
  // Each helper line is "<index> <result>", e.g. "3 ok" counts a win for resource 3.
  for (std::string line; std::getline(lines, line); ++seen) {
    auto space = line.find(' ');
    count(std::stoi(line.substr(0, space)), line.substr(space + 1));
  }
  EXPECT_EQ(seen, kResources);
  // Across all five contenders, each resource must have exactly one "ok".
  for (int i = 0; i < kResources; ++i) EXPECT_EQ(winners[i], 1) << tc.kind << " " << i;

  // One audit per winner, none for the losers.
  auto audits = store_->Audits(200);
  ASSERT_TRUE(audits);
  int raced = 0;
  for (const auto& a : *audits) raced += a.Action == "race." + tc.kind;
  // SetExportCursor takes no audit, so the cursor race must leave no "race.cursor" rows.
  EXPECT_EQ(raced, tc.kind == "cursor" ? 0 : kResources);
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, TransitionRace,
    ::testing::Values(Race{"start", "console store: operation is stale or already consumed"},
                      Race{"finish", "console store: operation transition rejected"},
                      Race{"invalidate", "console store: operation invalidation rejected"},
                      Race{"revoke", "console store: machine credential unavailable"},
                      Race{"import", "console store: host receipt is stale, expired, or already consumed"},
                      Race{"cursor", "console store: export cursor changed concurrently"}),
    [](const auto& info) { return info.param.kind; });

}  // namespace
}  // namespace vost::store
