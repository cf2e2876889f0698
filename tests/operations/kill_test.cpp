// A process running Execute is killed with SIGKILL at random moments; afterwards recovery
// must leave every operation in exactly one final state that matches the host, and the event
// log must hold no event twice and no broken line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "operations/fakes.hpp"
#include "operations/local_agent.hpp"
#include "platform/json.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::operations {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeHosts;

constexpr int kRounds = 50;
const std::string kOperator = "operator-0123456789";

// Reaps the helper's agents once it is gone: they were re-parented to this process.
void wait_for_group(pid_t group) {
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    pid_t got = ::waitpid(-group, nullptr, WNOHANG);
    if (got < 0 && errno == ECHILD) return;
    if (got == 0) std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "agents of the killed helper did not end";
}

// What the agent simulator holds for the target, read from its state without running it.
host::Snapshot state_of(const std::string& state) {
  auto v = json::parse(files::read_bounded(state + "/targets/shop-staging.json", 1 << 20).value()).value();
  auto text = [&](const char* key) { return std::string(v.as_object().at(key).as_string()); };
  return FakeHosts::settled(text("active_release"), text("previous_release"), text("active_configuration_digest"),
                            text("previous_configuration_digest"));
}

// An approved activation of the candidate, as Approve leaves it.
store::Operation executing(store::Store& store, const store::Candidate& cand, const host::Snapshot& seen, Time at) {
  approval::Payload p{2,           std::string(43, 'n'), kOperator,      "activate",
                      "shop-staging", "staging",         "host-1",       "shop",
                      cand.Digest, cand.ConfigurationDigest, seen.ActiveRelease, seen.PreviousRelease,
                      seen.ActiveConfigurationDigest, seen.PreviousConfigurationDigest, at + approval::kWindow};
  store::Operation op{"op-" + cand.ID, kOperator, "activate", "shop-staging", "staging", "host-1", "shop", cand.Digest,
                      cand.ConfigurationDigest, "pending", "", p.Encode(), at, p.ExpiresAt, at};
  EXPECT_TRUE(store.CreateOperation(op, {"audit-r-" + op.ID, kOperator, "operation.request", "operation", op.ID, "s", at}));
  auto started = store.StartOperation(op.ID, kOperator, at,
                                      {"audit-s-" + op.ID, kOperator, "operation.start", "operation", op.ID, "s", at});
  EXPECT_TRUE(started) << started.error().message;
  return *started;
}

TEST(KillDuringExecute, RecoveryFinishesEveryOperationOnce) {
  if (::access(testing::AgentSimPath().c_str(), X_OK) != 0) GTEST_SKIP() << "vost-agent-sim is not built";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  testing::FakeWorld w({testing::FakeWorld::target("shop-staging", "shop")});
  auto local = testing::MakeLocalHost(w.dir.path(), "host-1", "shop-staging", "shop");
  ASSERT_TRUE(local) << local.error().message;
  w.inventory.hosts = {local->host};
  host::Client client;
  client.Runner = std::make_shared<testing::LocalAgentRunner>(testing::AgentSimPath(), local->state);
  auto hosts = std::make_shared<ClientHosts>(client);
  w.c.Hosts = hosts;
  // Each round lives an hour after the one before, so a round's recovery, late enough to
  // rule on abandoned rows, still precedes the next round's candidate.
  const Time start = system_now() + 24h;
  Time round_time = start;
  w.c.Now = [&] { return round_time; };
  std::string config = state_of(local->state).ActiveConfigurationDigest;

  // Recovery as a restarted console would run it.
  Coordinator recovery = w.c;
  recovery.Now = [&] { return round_time + kAbandonedAfter; };

  std::mt19937 rng(20260814);
  // The first round runs to the end and tells how long a whole execution takes.
  std::chrono::milliseconds typical{0};
  int killed = 0, succeeded = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    round_time = start + std::chrono::hours(round);
    std::string path = w.dir.file("release-" + std::to_string(round) + ".tar");
    std::string bytes = "release " + std::to_string(round) + "\n" + std::string(64 << 10, 'r');
    std::ofstream(path, std::ios::binary) << bytes;
    store::Candidate cand{"cand-" + std::to_string(round), "shop-staging", "host-1", "shop", "shop", "1.0",
                          "release.tar", crypto::sha256_hex(bytes), config, path, "{}", false, round_time};
    ASSERT_TRUE(w.store->SaveCandidate(cand, {"audit-c-" + cand.ID, kOperator, "t", "t", "t", "s", round_time}));
    auto before = state_of(local->state);
    auto op = executing(*w.store, cand, before, round_time);

    auto started = Clock::now();
    testing::Child helper((VOST_BINARY_DIR + "/tests/operations/operations_kill_helper"), {w.path, local->state, w.dir.path() + "/client", "host-1",
                                             "shop-staging", "shop", op.ID});
    if (round > 0) {
      std::uniform_int_distribution<long> pick(0, std::chrono::microseconds(typical).count() * 11 / 10);
      std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
      helper.signal(SIGKILL);
    }
    auto exit = helper.wait();
    if (exit.status == 128 + SIGKILL) ++killed;
    else typical = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (round == 0) {
      ASSERT_EQ(exit.status, 0) << exit.err;
    }
    wait_for_group(helper.pid());

    ASSERT_TRUE(recovery.RecoverExecuting({}));
    auto row = w.store->Operation(op.ID).value();
    ASSERT_TRUE(row.Status == "succeeded" || row.Status == "failed") << row.Status;
    auto after = state_of(local->state);
    if (row.Status == "succeeded") {
      ++succeeded;
      EXPECT_EQ(files::base(after.ActiveRelease), "sha256-" + op.Digest);
    } else {
      EXPECT_EQ(after.ActiveRelease, before.ActiveRelease);
    }
    int finals = 0;
    auto all_audits = w.store->Audits(200).value();
    for (const auto& a : all_audits)
      if (a.ResourceID == op.ID && (a.Action == "operation.succeeded" || a.Action == "operation.failed")) ++finals;
    EXPECT_EQ(finals, 1);
  }

  std::set<std::string> ids;
  std::istringstream log(files::read_bounded(w.events->path(), 64 << 20).value());
  for (std::string line; std::getline(log, line);) {
    auto e = eventstream::DecodeLine(line);
    ASSERT_TRUE(e) << "broken line: " << line.substr(0, 120);
    EXPECT_TRUE(ids.insert(e->ID).second) << "duplicated event " << e->ID;
  }
  std::cout << "[ kill test ] " << killed << " of " << kRounds << " helpers killed, " << succeeded
            << " operations succeeded, typical run " << typical.count() << " ms\n";
}

}  // namespace
}  // namespace vost::operations
