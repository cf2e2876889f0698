// Release operations end to end: the coordinator against a simulated host over SSH and the
// real passkey service with software authenticators. Each case is checked in the operation
// row, its audit rows and the event log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "authwebauthn/service_fixture.hpp"
#include "eventstream/log.hpp"
#include "host/simulated_host.hpp"
#include "operations/coordinator.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"

namespace vost::operations {
namespace {

using testing::PasskeyWorld;
using testing::SimulatedHost;

// Calls a hook once the host has changed and before the coordinator hears of it.
class HookedHosts final : public Hosts {
 public:
  // Observe passes straight through and never runs the hook, so only changes can trigger it.
  Result<host::Snapshot> Observe(std::stop_token stop, const inventory::Host& h, std::string_view t) const override {
    return real.Observe(std::move(stop), h, t);
  }
  Result<std::string> Activate(std::stop_token stop, sshclient::Deadline d, const inventory::Host& h,
                               std::string_view t, std::string_view s, const std::string& path,
                               std::string_view digest, std::string_view config, bool forward_only) const override {
    // The real change runs first, and the hook runs on success or failure alike, before the
    // coordinator sees r. This is the point where the restart case fires the stop and the race
    // case runs recovery in the middle of Execute.
    auto r = real.Activate(stop, d, h, t, s, path, digest, config, forward_only);
    if (hook) hook();
    return r;
  }
  Result<std::string> Rollback(std::stop_token stop, sshclient::Deadline d, const inventory::Host& h,
                               std::string_view t) const override {
    auto r = real.Rollback(stop, d, h, t);
    if (hook) hook();
    return r;
  }
  // A ClientHosts over a default host::Client, so every change reaches the simulated host over
  // SSH.
  ClientHosts real{host::Client{}};
  std::function<void()> hook;
};

// restart fires the stop token once the host has changed, so Execute returns cancelled with the
// row still executing, and a fresh coordinator recovers it. race runs RecoverExecuting on the same
// coordinator while Execute is still in flight.
enum class Interruption { none, restart, race };

class World {
 public:
  // Every target is managed as service shop on one simulated host. The store opens pw.path, the
  // same database the passkey service uses, so operations and accounts share one file.
  World(const std::vector<std::string>& targets) {
    std::vector<std::pair<std::string, std::string>> managed;
    for (const auto& t : targets) managed.emplace_back(t, "shop");
    sim = SimulatedHost::Start({.targets = managed}).value();
    for (const auto& t : targets)
      inventory.targets.push_back(inventory::Target{t, sim->host().id, "shop", "staging", "", "human_passkey"});
    inventory.hosts.push_back(sim->host());
    store = store::Open(pw.path).value();

    // Bootstraps the operator and enrolls key as their authenticator; backup is added one
    // simulated second later as a second authenticator.
    auto boot = pw.passkeys->Bootstrap("operator", "operator@console.test", "Operator").value();
    uid = boot.User.ID;
    EXPECT_TRUE(pw.enroll(boot.Token, key));
    pw.advance(1);
    EXPECT_TRUE(pw.add(uid, backup));

    c = coordinator();
  }
  ~World() { store->Close(); }

  // A coordinator as a fresh process would build it on the same files.
  Coordinator coordinator() {
    // Every coordinator shares the same store, hosts and event log file, so a fresh one sees and
    // appends to what c wrote.
    Coordinator fresh;
    fresh.Store = store.get();
    fresh.Passkeys = std::make_shared<ServicePasskeys>(*pw.passkeys);
    fresh.Inventory = &inventory;
    fresh.Hosts = hosts;
    // Time comes from pw.clock(), so pw.advance moves the coordinator's clock together with the
    // passkey service's.
    fresh.Now = pw.clock();
    fresh.Events = std::make_shared<eventstream::Log>(pw.dir.file(eventstream::kLogName));
    return fresh;
  }

  // Stages a configuration on the host and records its revision; gives its digest.
  std::string configure(const std::string& target, const std::string& marker) {
    // Compact with its keys in order, the document is its own canonical form.
    std::string document = "{\"schema_version\":1,\"target_id\":\"" + target +
                           "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"shop\"},"
                           "\"build\":{},\"deployment\":{}},\"environment\":{\"RELEASE\":\"" + marker +
                           "\"},\"secret_references\":null}";
    // The digest is taken over the exact bytes sent, and the agent is given it alongside the
    // document.
    std::string digest = crypto::sha256_hex(document);
    auto staged = client.StageConfiguration(
        {}, later(), sim->host(), target, "{\"document\":" + document + ",\"configuration_sha256\":\"" + digest + "\"}");
    EXPECT_TRUE(staged) << staged.error().message;
    // The base is the active digest the host reports after staging, so the revision builds on
    // whatever configuration is live.
    std::string base = client.Observe({}, sim->host(), target).value().ActiveConfigurationDigest;
    store::Audit a{"audit-rev-" + marker, uid, "configuration.create", "target", target, "s", pw.now()};
    EXPECT_TRUE(store->SaveConfigurationRevision(
        store::ConfigurationRevision{"rev-" + marker, target, base, digest, uid, "{}", "{}", "[]", pw.now()}, a));
    return digest;
  }

  // The artifact holds "release <marker>\n", so its SHA-256 matches the digest that stage and
  // activate_directly compute from the same string.
  std::string artifact(const std::string& marker) {
    std::string path = pw.dir.file(marker + ".tar.gz");
    std::ofstream(path, std::ios::binary) << "release " << marker << "\n";
    return path;
  }

  // A candidate built by a worker: its manifest names the build job.
  std::string stage(const std::string& target, const std::string& marker) {
    std::string config = configure(target, marker);
    std::string path = artifact(marker);
    // The manifest's job_id "job-<marker>" is the correlation under which the test later looks up
    // this activation's events.
    store::Candidate cand{"cand-" + marker, target, sim->host().id, "shop", "shop", "1.0", marker + ".tar.gz",
                          crypto::sha256_hex("release " + marker + "\n"), config, path,
                          "{\"source\":\"vost_cas\",\"job_id\":\"job-" + marker + "\"}", false, pw.now()};
    EXPECT_TRUE(store->SaveCandidate(cand, {"audit-cand-" + marker, uid, "candidate.stage", "candidate", cand.ID, "s",
                                            pw.now()}));
    return cand.ID;
  }

  // Changes the host behind the console's back.
  void activate_directly(const std::string& target, const std::string& marker) {
    // This goes through client, not hosts, so no hook fires and no operation row or audit is
    // written.
    std::string config = configure(target, marker);
    std::string path = artifact(marker);
    auto r = client.Activate({}, later(), sim->host(), target, "shop", path, crypto::sha256_hex("release " + marker + "\n"),
                             config, false);
    EXPECT_TRUE(r) << r.error().message;
  }

  // Direct client calls get a one-minute deadline.
  static sshclient::Deadline later() { return sshclient::deadline_in(std::chrono::minutes(1)); }

  // Asserts the ceremony with the primary key for the operator.
  std::string credential(const authwebauthn::BeginResult& ceremony) { return PasskeyWorld::asserted(ceremony, key, uid); }

  // Gives only the events whose correlation matches, in log order; a missing log reads as empty.
  std::vector<eventstream::Event> events(const std::string& correlation_id) {
    std::vector<eventstream::Event> out;
    auto bytes = files::read_bounded(pw.dir.file(eventstream::kLogName), 16 << 20);
    std::istringstream in(bytes ? *bytes : "");
    for (std::string line; std::getline(in, line);) {
      auto e = eventstream::DecodeLine(line).value();
      if (e.CorrelationID == correlation_id) out.push_back(e);
    }
    return out;
  }

  PasskeyWorld pw;
  std::unique_ptr<SimulatedHost> sim;
  inventory::Inventory inventory;
  std::unique_ptr<store::Store> store;
  host::Client client;
  // Shared by every coordinator built by coordinator(), so a hook set here also reaches
  // coordinators built later.
  std::shared_ptr<HookedHosts> hosts = std::make_shared<HookedHosts>();
  authwebauthn::testing::SoftAuthenticator key = PasskeyWorld::authenticator(), backup = PasskeyWorld::authenticator();
  std::string uid;
  Coordinator c;
};

// One expected outcome per target: the inputs come first, then what the row, audits, events and
// host must show.
struct Case {
  std::string target;  // one managed target per case
  std::string action = "activate";
  std::function<void(World&, const std::string& target)> before_approve;
  // 91 seconds in late-approval lands past the approval window, as its expected "invalid expiry"
  // error shows.
  int approve_after = 5;  // seconds after the begin
  std::function<void(World&)> before_execute, after_execute;
  Interruption interruption = Interruption::none;

  std::string approve_error;
  // Compared with starts_with, so trailing detail in the message may vary.
  std::string execute_error;  // a prefix of it
  std::string status, failure;
  std::vector<std::string> audits;  // actions
  std::string final_summary;        // of the last audit
  std::vector<std::string> events;  // IDs, "@" standing for the operation ID
  std::string restoration;          // of the deployment event
};

// The events of one executed run, in order; run_events("failed") gives audit-@-approved,
// deployment-@, audit-@-failed, reconcile-@.
const std::vector<std::string> kRun = {"audit-@-approved", "deployment-@", "audit-@-{s}", "reconcile-@"};
std::vector<std::string> run_events(const std::string& status) {
  std::vector<std::string> out;
  for (auto e : kRun) {
    if (auto at = e.find("{s}"); at != std::string::npos) e.replace(at, 3, status);
    out.push_back(e);
  }
  return out;
}

TEST(SimulatedOperations, Cases) {
  if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The request and start audits that come before any executed outcome; plus appends that outcome.
  const std::vector<std::string> started = {"operation.request", "operation.start"};
  auto plus = [](std::vector<std::string> v, const std::string& last) {
    v.push_back(last);
    return v;
  };
  // A release path no case ever deploys; the other-release fault reports it.
  std::string other_release = "/srv/releases/sha256-" + crypto::sha256_hex("someone else's");

  std::vector<Case> cases = {
      {.target = "normal-activation", .status = "succeeded", .audits = plus(started, "operation.succeeded"),
       .final_summary = "The approved deployment operation completed.", .events = run_events("succeeded"),
       .restoration = "not_required"},
      {.target = "late-approval", .approve_after = 91, .approve_error = "approval: invalid expiry",
       .status = "invalidated", .failure = "passkey approval window expired",
       .audits = {"operation.request", "operation.invalidated"},
       .final_summary = "The passkey approval window expired before authorization."},
      {.target = "host-changed",
       .before_approve = [](World& w, const std::string& t) { w.activate_directly(t, "meanwhile"); },
       .approve_error = "managed host changed after approval; request a new ceremony", .status = "invalidated",
       .failure = "managed host changed after approval", .audits = {"operation.request", "operation.invalidated"},
       .final_summary = "Managed-host state changed after approval; the operation was not executed."},
      {.target = "agent-failure",
       .before_execute = [](World& w) { ASSERT_TRUE(w.sim->SetFault("exit", "3 disk full", "vost-receive-v1")); },
       .after_execute = [](World& w) { ASSERT_TRUE(w.sim->ClearFaults()); },
       .execute_error = "SSH operation failed: exit status 3: disk full", .status = "failed",
       .failure = "SSH operation failed: exit status 3: disk full", .audits = plus(started, "operation.failed"),
       .final_summary = "The approved deployment operation failed.", .events = run_events("failed"),
       .restoration = "confirmed_previous_active"},
      {.target = "other-release",
       // The host reports another release once the agent has answered.
       .before_execute =
           [=](World& w) {
             // Set only after the real Activate has returned, so the agent's answer is good but
             // the following observe reports other_release, and reconciliation fails.
             w.hosts->hook = [&w, other_release] {
               ASSERT_TRUE(w.sim->SetFault("active-release", other_release, "other-release"));
             };
           },
       .after_execute = [](World& w) { ASSERT_TRUE(w.sim->ClearFaults()); },
       .execute_error = "post-operation reconciliation failed", .status = "failed",
       .failure = "post-operation reconciliation failed", .audits = plus(started, "operation.failed"),
       .final_summary = "The managed host did not reconcile after the operation.", .events = run_events("failed"),
       .restoration = "not_required"},
      {.target = "rollback", .action = "rollback", .status = "succeeded", .audits = plus(started, "operation.succeeded"),
       .final_summary = "The approved deployment operation completed.", .events = run_events("succeeded"),
       .restoration = "not_required"},
      {.target = "restart", .interruption = Interruption::restart,
       .execute_error = "operation execution was cancelled", .status = "succeeded",
       .audits = plus(started, "operation.succeeded"),
       .final_summary = "The approved deployment operation reconciled after a Console restart.",
       .events = {"audit-@-approved"}},
      {.target = "recovery-race", .interruption = Interruption::race, .status = "succeeded",
       .audits = plus(started, "operation.succeeded"),
       .final_summary = "The approved deployment operation completed.", .events = run_events("succeeded"),
       .restoration = "not_required"},
  };
  // One World serves all cases. Each case has its own target, so the cases share the database, the
  // log and the clock without touching each other's host state.
  std::vector<std::string> targets;
  for (const auto& c : cases) targets.push_back(c.target);
  World w(targets);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto before = w.client.Observe({}, w.sim->host(), c.target).value();
    // Activations correlate by the candidate's job id, "job-<target>", because the marker equals
    // the target; a rollback has no candidate and uses the operation ID instead.
    std::string correlation = "job-" + c.target;
    Result<Begin> begun = fail("not begun");
    if (c.action == "rollback") {
      // A rollback needs a previous release, so the host is first activated directly, and before
      // is read again after that.
      w.activate_directly(c.target, c.target + "-first");
      before = w.client.Observe({}, w.sim->host(), c.target).value();
      begun = w.c.BeginRollback({}, w.uid, c.target);
    } else {
      begun = w.c.BeginActivation({}, w.uid, w.stage(c.target, c.target));
    }
    ASSERT_TRUE(begun) << begun.error().message;
    const std::string id = begun->OperationID;
    if (c.action == "rollback") correlation = id;
    // The approval payload must record the active release that was seen when the operation began.
    EXPECT_EQ(begun->Approval.ActiveRelease, before.ActiveRelease);

    if (c.before_approve) c.before_approve(w, c.target);
    w.pw.advance(c.approve_after);
    auto approved = w.c.Approve({}, w.uid, id, begun->Ceremony.CeremonyToken, w.credential(begun->Ceremony));
    EXPECT_EQ(approved ? "" : approved.error().message, c.approve_error);

    if (approved) {
      w.pw.advance(1);
      if (c.before_execute) c.before_execute(w);
      std::stop_source stop;
      std::string seen_by_recovery;
      // With the stop fired from inside the change, Execute ends cancelled, and the row is
      // expected to stay executing.
      if (c.interruption == Interruption::restart) w.hosts->hook = [&] { stop.request_stop(); };
      if (c.interruption == Interruption::race) {
        w.hosts->hook = [&] {
          // Recovery runs while Execute still holds the row; it must find the row executing, and
          // Execute then finishes normally.
          EXPECT_TRUE(w.c.RecoverExecuting({}));
          seen_by_recovery = w.store->Operation(id)->Status;
        };
      }
      auto executed = w.c.Execute(stop.get_token(), id);
      // Cleared at once so later direct calls and later cases run without it.
      w.hosts->hook = nullptr;
      if (c.after_execute) c.after_execute(w);
      EXPECT_TRUE(executed ? c.execute_error.empty() : executed.error().message.starts_with(c.execute_error))
          << (executed ? "ok" : executed.error().message);
      if (c.interruption == Interruption::race) {
        EXPECT_EQ(seen_by_recovery, "executing");
      }
      if (c.interruption == Interruption::restart) {
        ASSERT_EQ(w.store->Operation(id)->Status, "executing");
        // One more second, then recovery by a fresh coordinator as a restarted console would run
        // it. This case expects only the approval event and the "reconciled after a Console
        // restart" summary.
        w.pw.advance(1);
        EXPECT_TRUE(w.coordinator().RecoverExecuting({}));
      }
    }
    w.pw.advance(1);
    // The expiry sweep runs after every case, so the expected status must hold once the sweep has
    // also had its turn.
    EXPECT_TRUE(w.c.InvalidateExpiredPending({}));

    auto op = w.store->Operation(id).value();
    EXPECT_EQ(op.Status, c.status);
    EXPECT_EQ(op.Failure, c.failure);

    std::vector<store::Audit> audits;
    auto all_audits = w.store->Audits(200).value();
    // Inserting each audit at the front reverses the store's order, so actions compare as request,
    // start, outcome.
    for (const auto& a : all_audits)
      if (a.ResourceID == id) audits.insert(audits.begin(), a);
    std::vector<std::string> actions;
    for (const auto& a : audits) actions.push_back(a.Action);
    EXPECT_EQ(actions, c.audits);
    // After the reversal, the last audit is the final one, whose summary names the outcome.
    EXPECT_EQ(audits.empty() ? "" : audits.back().Summary, c.final_summary);

    auto events = w.events(correlation);
    std::vector<std::string> ids;
    for (const auto& e : events) {
      std::string want = e.ID;
      // Only the first occurrence of the operation ID becomes "@", so "deployment-<id>" reads
      // "deployment-@".
      if (auto at = want.find(id); at != std::string::npos) want.replace(at, id.size(), "@");
      ids.push_back(want);
    }
    EXPECT_EQ(ids, c.events);
    for (const auto& e : events) {
      // Only deployment-schema events carry restoration, outcome and previous_release.
      if (e.Schema != eventstream::kDeploymentSchema) continue;
      auto payload = json::parse(e.Payload).value().as_object();
      EXPECT_EQ(payload.at("restoration").as_string(), c.restoration);
      EXPECT_EQ(payload.at("outcome").as_string(), c.status);
      EXPECT_EQ(payload.at("previous_release").as_string(), before.ActiveRelease);
    }

    // What the row says is what the host shows.
    auto after = w.client.Observe({}, w.sim->host(), c.target).value();
    // A succeeded row must match the host: the active release is named sha256-<digest> and the
    // configuration digest is the operation's.
    if (c.status == "succeeded") {
      EXPECT_EQ(files::base(after.ActiveRelease), "sha256-" + op.Digest);
      EXPECT_EQ(after.ActiveConfigurationDigest, op.ConfigurationDigest);
    } else if (c.target != "host-changed") {
      EXPECT_EQ(after.ActiveRelease == before.ActiveRelease, c.restoration != "not_required");
    }
  }
}

// A change whose host hangs ends at its deadline "failed", with its events, even when the
// caller's stop token fires at that same moment (as a task's own deadline does).
TEST(SimulatedOperations, AChangePastItsDeadlineIsRecordedFailed) {
  if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  World w({"hung"});
  auto before = w.client.Observe({}, w.sim->host(), "hung").value();
  auto begun = w.c.BeginActivation({}, w.uid, w.stage("hung", "hung"));
  ASSERT_TRUE(begun) << begun.error().message;
  const std::string id = begun->OperationID;
  w.pw.advance(5);
  ASSERT_TRUE(w.c.Approve({}, w.uid, id, begun->Ceremony.CeremonyToken, w.credential(begun->Ceremony)));
  // A 120-second slow fault on vost-receive-v1 makes the transfer outlast the 2-second deadline.
  ASSERT_TRUE(w.sim->SetFault("slow", "120", "vost-receive-v1"));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::stop_source at_deadline;
  // The stop fires at the same moment the deadline passed to Execute runs out, so both paths race
  // to end the change.
  std::jthread timer([&] {
    std::this_thread::sleep_until(deadline);
    at_deadline.request_stop();
  });
  auto executed = w.c.Execute(at_deadline.get_token(), id, deadline);
  timer.join();
  ASSERT_TRUE(w.sim->ClearFaults());
  // The outcome must be reported as a timeout, not as a cancellation.
  EXPECT_EQ(executed ? "ok" : executed.error().message, "SSH operation timed out");

  auto op = w.store->Operation(id).value();
  EXPECT_EQ(op.Status, "failed");
  EXPECT_EQ(op.Failure, "SSH operation timed out");
  auto events = w.events("job-hung");
  auto deployment = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.ID == "deployment-" + id; });
  ASSERT_NE(deployment, events.end());
  auto payload = json::parse(deployment->Payload).value().as_object();
  EXPECT_EQ(payload.at("outcome").as_string(), "failed");
  // The failed change is recorded as restored, and the host still shows the release it had before.
  EXPECT_EQ(payload.at("restoration").as_string(), "confirmed_previous_active");
  EXPECT_EQ(w.client.Observe({}, w.sim->host(), "hung").value().ActiveRelease, before.ActiveRelease);
}

}  // namespace
}  // namespace vost::operations
