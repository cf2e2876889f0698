// The coordinator's own rules over in-memory hosts and passkeys: which candidates may follow
// an activation, the requests it refuses, operation IDs that events accept, one execution
// per operation, and recovery passes that reach every executing row and finish abandoned
// ones.
#include <gtest/gtest.h>

#include <thread>

#include "approval/payload.hpp"
#include "inventory/live.hpp"
#include "operations/fakes.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"

namespace vost::operations {
namespace {

using namespace std::chrono_literals;
using testing::FakeHosts;
using testing::FakeWorld;
using testing::release_of;

const std::string kOperator = "operator-0123456789";
const std::string kConfig0 = crypto::sha256_hex("config zero");

std::string message(const auto& r) { return r ? std::string("ok") : r.error().message; }

TEST(Coordinator, CandidateMustFollowTheLatestActivation) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  auto first = w.stage("web-staging", "one", kConfig0, w.now);
  auto op = w.approved_activation(kOperator, first);
  ASSERT_EQ(message(w.c.Execute({}, op.ID)), "ok");
  ASSERT_EQ(w.store->Operation(op.ID)->Status, "succeeded");

  // Stored times are whole seconds; the activation finished in this same second.
  std::string base = crypto::sha256_hex("config one");
  struct Case {
    std::string name, candidate, want;
  } cases[] = {
      {"staged a second before", w.stage("web-staging", "older", base, w.now - 1s),
       "candidate predates the latest successful activation; stage a fresh candidate"},
      {"staged in the same second", w.stage("web-staging", "newer", base, w.now), "ok"},
      {"the candidate just activated", first,
       "candidate predates the latest successful activation; stage a fresh candidate"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(w.c.BeginActivation({}, kOperator, c.candidate)), c.want) << c.name;
}

TEST(Coordinator, BeginRefusals) {
  FakeWorld w({FakeWorld::target("web-staging")});
  auto candidate = w.stage("web-staging", "one", kConfig0, w.now);
  std::string digest = crypto::sha256_hex("zero");
  struct Case {
    std::string name;
    host::Snapshot host;
    std::string action, want;
  } cases[] = {
      {"unsettled host", host::Snapshot{release_of("r0"), "", kConfig0, "", false, "reconciling", false, ""},
       "activate", "managed host is not settled: consistent=false disposition=\"reconciling\""},
      {"configuration based on other host state", FakeHosts::settled(release_of("r0"), "", kConfig0 + "x", ""),
       "activate", "candidate configuration is based on stale managed-host state"},
      {"previous release without a digest", FakeHosts::settled(release_of("r1"), "/srv/releases/v1", kConfig0, kConfig0),
       "rollback", "previous release does not expose a content digest"},
      {"previous release digest not hexadecimal",
       FakeHosts::settled(release_of("r1"), "/srv/sha256-" + std::string(64, 'g'), kConfig0, kConfig0), "rollback",
       "previous release digest is invalid"},
      {"previous release without configuration", FakeHosts::settled(release_of("r1"), release_of("r0"), kConfig0, ""),
       "rollback", "previous release has no configuration identity"},
      {"rollback ready", FakeHosts::settled(release_of("r1"), release_of("r0"), kConfig0, kConfig0), "rollback", "ok"},
  };
  for (const auto& c : cases) {
    w.hosts->targets["web-staging"] = c.host;
    auto r = c.action == "activate" ? w.c.BeginActivation({}, kOperator, candidate)
                                    : w.c.BeginRollback({}, kOperator, "web-staging");
    EXPECT_EQ(message(r), c.want) << c.name;
  }
  EXPECT_EQ(message(w.c.BeginRollback({}, kOperator, "elsewhere")), "operation target is not managed");
  EXPECT_EQ(message(w.c.BeginActivation({}, "short", candidate)), "approval: invalid operation or operator identity");
}

TEST(Coordinator, ApprovalRefusalsLeaveTheOperationPending) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  auto begun = w.c.BeginActivation({}, kOperator, w.stage("web-staging", "one", kConfig0, w.now));
  ASSERT_TRUE(begun) << begun.error().message;
  const auto& id = begun->OperationID;
  const auto& token = begun->Ceremony.CeremonyToken;

  EXPECT_EQ(message(w.c.Approve({}, "operator-other-0001", id, token, "{}")), "operation is unavailable");
  EXPECT_EQ(message(w.c.Approve({}, kOperator, "missing", token, "{}")), "operation is unavailable");
  EXPECT_EQ(message(w.c.Approve({}, kOperator, id, "not-the-ceremony", "{}")), "operation approval failed");
  EXPECT_EQ(w.store->Operation(id)->Status, "pending");
  EXPECT_EQ(message(w.c.OperationFor("operator-other-0001", id)), "operation is unavailable");
  EXPECT_EQ(w.c.OperationFor(kOperator, id)->Status, "pending");

  // The begin answer carries the payload exactly as stored.
  auto answer = BeginJSON(*begun).value();
  EXPECT_EQ(json::encode(answer.at("approval")), w.store->Operation(id)->Payload);
  EXPECT_EQ(answer.begin()->key(), "operation_id");

  // An approval whose check of the host was cut short says nothing about the host: the
  // operation stays pending, and the expiry pass closes it for what it is.
  std::stop_source gone;
  gone.request_stop();
  auto cut = w.c.Approve(gone.get_token(), kOperator, id, token, "{}");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrorKind::cancelled)) << cut.error().message;
  EXPECT_EQ(w.store->Operation(id)->Status, "pending");
  EXPECT_EQ(w.audit(id, "operation.invalidated").Action, "");
  w.now += approval::kWindow;
  ASSERT_TRUE(w.c.InvalidateExpiredPending({}));
  EXPECT_EQ(w.store->Operation(id)->Failure, "passkey approval window expired");
  EXPECT_EQ(w.audit(id, "operation.invalidated").Summary, "The passkey approval window expired before authorization.");
}

// The payload and the store close the approval window at the same instant, whatever fraction
// of a second the operation began in: an approval the payload admits is never refused by the
// store after the passkey has been used, nor expired under it by the expiry pass.
TEST(Coordinator, PayloadAndStoreCloseTheWindowTogether) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  const std::string candidate = w.stage("web-staging", "one", kConfig0, w.now);
  const Time begun_at = w.now + 500ms;
  struct Case {
    std::chrono::milliseconds after;  // from the begin
    std::string approval;             // the approval's answer; empty: only the expiry pass runs
    std::string status;
  } cases[] = {
      {89'400ms, "ok", "executing"},
      {89'700ms, "approval: invalid expiry", "invalidated"},
      {89'500ms, "", "invalidated"},
      {89'400ms, "", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    w.now = begun_at;
    auto begun = w.c.BeginActivation({}, kOperator, candidate);
    ASSERT_TRUE(begun) << begun.error().message;
    w.now = begun_at + c.after;
    if (!c.approval.empty()) {
      EXPECT_EQ(message(w.c.Approve({}, kOperator, begun->OperationID, begun->Ceremony.CeremonyToken, "{}")),
                c.approval);
    }
    ASSERT_TRUE(w.c.InvalidateExpiredPending({}));
    EXPECT_EQ(w.store->Operation(begun->OperationID)->Status, c.status);
  }
}

TEST(Coordinator, OperationIDsBeginWithALetterOrDigit) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  // The first draws of an operation ID encode to "-..." and "_...".
  int call = 0;
  w.c.Random = [&](std::span<std::uint8_t> out) -> Status {
    std::uint8_t fill = call == 1 ? 0xf8 : call == 2 ? 0xfc : static_cast<std::uint8_t>(0x10 + call);
    ++call;
    std::fill(out.begin(), out.end(), fill);
    return {};
  };
  auto op = w.approved_activation(kOperator, w.stage("web-staging", "one", kConfig0, w.now));
  EXPECT_TRUE(eventstream::IsEventID(op.ID)) << op.ID;
  EXPECT_EQ(op.ID, encoding::base64url(std::string(18, '\x13')));
  ASSERT_EQ(message(w.c.Execute({}, op.ID)), "ok");
  EXPECT_EQ(w.event_ids(), (std::vector<std::string>{"audit-" + op.ID + "-approved", "deployment-" + op.ID,
                                                     "audit-" + op.ID + "-succeeded", "reconcile-" + op.ID}));
}

TEST(Coordinator, OneExecutionPerOperationAndRecoveryWaitsForIt) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  auto op = w.approved_activation(kOperator, w.stage("web-staging", "one", kConfig0, w.now));

  // The host has switched; the execution has not recorded it yet.
  Coordinator copy = w.c;
  std::string second, recovered;
  w.hosts->after_change = [&] {
    w.hosts->after_change = nullptr;
    second = message(copy.Execute({}, op.ID));
    EXPECT_TRUE(copy.RecoverExecuting({}));
    recovered = w.store->Operation(op.ID)->Status;
  };
  ASSERT_EQ(message(w.c.Execute({}, op.ID)), "ok");
  EXPECT_EQ(second, "approved operation is unavailable");
  EXPECT_EQ(recovered, "executing");
  EXPECT_EQ(w.store->Operation(op.ID)->Status, "succeeded");
  EXPECT_EQ(w.audit(op.ID, "operation.succeeded").Summary, "The approved deployment operation completed.");
}

// An inventory reload while an execution runs changes nothing for it: it finishes and checks
// its outcome with the inventory it started with, here one that still names its target.
// Work begun after the reload sees the new inventory.
TEST(Coordinator, AnExecutionFinishesWithTheInventoryItStartedWith) {
  FakeWorld w({FakeWorld::target("web-staging")});
  inventory::Live live(w.inventory);
  w.c.Inventory = &live;
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  auto op = w.approved_activation(kOperator, w.stage("web-staging", "one", kConfig0, w.now));

  w.hosts->before_change = [&] {
    w.hosts->before_change = nullptr;
    inventory::Inventory reloaded = w.inventory;
    reloaded.targets = {FakeWorld::target("api-staging", "api")};
    live.Replace(std::move(reloaded));
  };
  ASSERT_EQ(message(w.c.Execute({}, op.ID)), "ok");
  EXPECT_EQ(w.store->Operation(op.ID)->Status, "succeeded");
  EXPECT_EQ(message(w.c.BeginRollback({}, kOperator, "web-staging")), "operation target is not managed");
}

// An approval covers the change from the host state it froze. An approved operation that finds
// another change already made on its target, or still being made, changes nothing; a
// trusted-CI activation asked for while an approved change runs is refused at once.
TEST(Coordinator, AChangeRunsOnlyFromTheStateItWasGranted) {
  enum class Second { rollback_after, rollback_during, rollback_out_of_time, machine_during };
  for (auto second_kind :
       {Second::rollback_after, Second::rollback_during, Second::rollback_out_of_time, Second::machine_during}) {
    SCOPED_TRACE(static_cast<int>(second_kind));
    FakeWorld w({FakeWorld::target("web-staging")});
    w.hosts->targets["web-staging"] =
        FakeHosts::settled(release_of("r1"), release_of("r0"), kConfig0, crypto::sha256_hex("config r0"));
    auto activation = w.approved_activation(kOperator, w.stage("web-staging", "one", kConfig0, w.now));
    auto begun = w.c.BeginRollback({}, kOperator, "web-staging");
    ASSERT_TRUE(begun) << begun.error().message;
    auto rollback = w.c.Approve({}, kOperator, begun->OperationID, begun->Ceremony.CeremonyToken, "{}");
    ASSERT_TRUE(rollback) << rollback.error().message;
    std::string machine_candidate = w.stage("web-staging", "two", kConfig0, w.now);

    std::string second_result;
    auto second = [&] {
      if (second_kind == Second::rollback_out_of_time) {
        second_result = message(w.c.Execute({}, rollback->ID, std::chrono::steady_clock::now() + 50ms));
        return;
      }
      if (second_kind != Second::machine_during) {
        second_result = message(w.c.Execute({}, rollback->ID));
        return;
      }
      auto done = w.c.ActivateForMachine({}, *w.inventory.FindTarget("web-staging"), "credential-1",
                                         machine_candidate, "nonce-0123456789abcdef");
      second_result = done ? "ok" : done.error().Cause.message;
    };
    std::thread during;
    if (second_kind == Second::rollback_out_of_time) {
      // The first change holds the target until the second has given up waiting for it.
      w.hosts->before_change = [&] {
        w.hosts->before_change = nullptr;
        std::thread(second).join();
      };
    } else if (second_kind != Second::rollback_after) {
      // The second change starts while the activation is about to switch the host. A machine
      // activation is refused at once, so it runs right here, certain to meet the activation
      // under way. A rollback waits for the target and needs a thread of its own; the pause
      // lets it begin waiting, and one that starts later fails the same way.
      w.hosts->before_change = [&] {
        w.hosts->before_change = nullptr;
        if (second_kind == Second::machine_during) return second();
        during = std::thread(second);
        std::this_thread::sleep_for(100ms);
      };
    }
    EXPECT_EQ(message(w.c.Execute({}, activation.ID)), "ok");  // not ASSERT: the second thread must be joined
    if (during.joinable()) during.join();
    else if (second_kind == Second::rollback_after) second();

    const bool busy = second_kind == Second::machine_during || second_kind == Second::rollback_out_of_time;
    const std::string failure =
        busy ? "another change of the managed target is still running" : "managed host changed after approval";
    EXPECT_EQ(second_result, failure);
    EXPECT_EQ(w.hosts->targets["web-staging"].ActiveRelease, "/srv/releases/sha256-" + crypto::sha256_hex("one"));
    EXPECT_EQ(w.store->Operation(activation.ID)->Status, "succeeded");
    if (second_kind == Second::machine_during) continue;
    auto op = w.store->Operation(rollback->ID).value();
    EXPECT_EQ(op.Status, "failed");
    EXPECT_EQ(op.Failure, failure);
  }
}

TEST(Coordinator, RecoveryReachesEveryExecutingRow) {
  std::vector<inventory::Target> targets{FakeWorld::target("web-staging")};
  for (int i = 0; i < kPassLimit + 1; ++i) targets.push_back(FakeWorld::target("gone-" + std::to_string(i)));
  FakeWorld w(targets);
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  for (int i = 0; i < kPassLimit + 1; ++i) {
    std::string t = "gone-" + std::to_string(i);
    w.hosts->targets[t] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
    w.approved_activation(kOperator, w.stage(t, t, kConfig0, w.now));
  }
  // Those targets leave the inventory: their operations stay executing for ever.
  w.inventory.targets.resize(1);

  // A newer operation whose host finished while nobody watched.
  w.now += 1s;
  auto op = w.approved_activation(kOperator, w.stage("web-staging", "one", kConfig0, w.now));
  ASSERT_TRUE(w.hosts->Activate({}, {}, {}, "web-staging", "web", "", op.Digest, op.ConfigurationDigest, false));

  ASSERT_TRUE(w.c.RecoverExecuting({}));
  EXPECT_EQ(w.store->Operation(op.ID)->Status, "executing") << "the first pass sees the oldest rows only";
  ASSERT_TRUE(w.c.RecoverExecuting({}));
  EXPECT_EQ(w.store->Operation(op.ID)->Status, "succeeded");
  EXPECT_EQ(w.audit(op.ID, "operation.succeeded").Summary,
            "The approved deployment operation reconciled after a Console restart.");
  EXPECT_EQ(w.event_ids().size(), static_cast<std::size_t>(kPassLimit + 2)) << "approvals only; recovery writes none";
}

// Rows that stay executing cost one observation of their target per pass, and once no
// execution can still be running, one a minute.
TEST(Coordinator, RecoveryObservesATargetOncePerPassAndBacksOffOldRows) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  for (const char* seed : {"one", "two", "three"}) w.approved_activation(kOperator, w.stage("web-staging", seed, kConfig0, w.now));
  // The host shows neither what was approved from nor what was approved: none can finish.
  w.hosts->targets["web-staging"].ActiveRelease = release_of("by hand");
  const Time approved = w.now;
  struct Case {
    std::chrono::seconds after;
    int observations;
  } cases[] = {
      {2s, 1}, {4s, 1}, {kAbandonedAfter, 1}, {kAbandonedAfter + 2s, 0}, {kAbandonedAfter + 58s, 0},
      {kAbandonedAfter + 60s, 1},
  };
  for (const auto& c : cases) {
    w.now = approved + c.after;
    const int before = w.hosts->observations;
    ASSERT_TRUE(w.c.RecoverExecuting({}));
    EXPECT_EQ(w.hosts->observations - before, c.observations) << c.after.count();
  }
}

// A person may close an operation as failed only once no execution can still run it, and only
// when its host does not show the approved change.
TEST(Coordinator, ResolvingAStuckOperation) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  auto op = w.approved_activation(kOperator, w.stage("web-staging", "one", kConfig0, w.now));
  w.hosts->targets["web-staging"].ActiveRelease = release_of("by hand");
  EXPECT_EQ(message(w.c.ResolveFailed({}, op.ID, "stuck", "root-local")),
            "operation changed less than 20 minutes ago; an execution may still be running");

  w.now += kAbandonedAfter;
  auto resolved = w.c.ResolveFailed({}, op.ID, "host rebuilt by hand", "root-local");
  ASSERT_TRUE(resolved) << resolved.error().message;
  ASSERT_TRUE(resolved->Seen);
  EXPECT_EQ(resolved->Seen->ActiveRelease, release_of("by hand"));
  auto stored = w.store->Operation(op.ID).value();
  EXPECT_EQ(stored.Status, "failed");
  EXPECT_EQ(stored.Failure, "host rebuilt by hand");
  EXPECT_EQ(w.audit(op.ID, "operation.resolve").ActorID, "root-local");
  auto ids = w.event_ids();
  EXPECT_EQ(std::vector<std::string>(ids.end() - 2, ids.end()),
            (std::vector<std::string>{"deployment-" + op.ID, "audit-" + op.ID + "-resolved"}));

  // A host that shows the approved change proves a success, which recovery records.
  auto done = w.approved_activation(kOperator, w.stage("web-staging", "two", kConfig0, w.now));
  ASSERT_TRUE(w.hosts->Activate({}, {}, {}, "web-staging", "web", "", done.Digest, done.ConfigurationDigest, false));
  w.now += kAbandonedAfter;
  EXPECT_EQ(message(w.c.ResolveFailed({}, done.ID, "stuck", "root-local")),
            "managed host shows the approved change; the recovery pass records it as succeeded");
  EXPECT_EQ(w.store->Operation(done.ID)->Status, "executing");
}

TEST(Coordinator, AbandonedExecutionFailsOnceNoExecutionCanRun) {
  FakeWorld w({FakeWorld::target("web-staging")});
  w.hosts->targets["web-staging"] = FakeHosts::settled(release_of("r0"), "", kConfig0, "");
  auto op = w.approved_activation(kOperator, w.stage("web-staging", "one", kConfig0, w.now));
  // The process died before the host changed anything.
  struct Case {
    std::chrono::minutes after;
    std::string status;
  } cases[] = {{kExecutionDeadline, "executing"}, {kAbandonedAfter - 1min, "executing"}, {kAbandonedAfter, "failed"}};
  Time approved = w.now;
  for (const auto& c : cases) {
    w.now = approved + c.after;
    ASSERT_TRUE(w.c.RecoverExecuting({}));
    EXPECT_EQ(w.store->Operation(op.ID)->Status, c.status) << c.after.count();
  }
  EXPECT_EQ(w.store->Operation(op.ID)->Failure, kAbandonedFailure);
  EXPECT_EQ(w.audit(op.ID, "operation.failed").Summary, "The approved deployment operation was interrupted before the managed host changed.");

  // A host that shows anything else is left for a person to look at.
  auto other = w.approved_activation(kOperator, w.stage("web-staging", "two", kConfig0, w.now));
  w.hosts->targets["web-staging"].ActiveRelease = release_of("by hand");
  w.now += kAbandonedAfter * 2;
  ASSERT_TRUE(w.c.RecoverExecuting({}));
  EXPECT_EQ(w.store->Operation(other.ID)->Status, "executing");
}

}  // namespace
}  // namespace vost::operations
