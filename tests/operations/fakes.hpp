#pragma once
// In-memory stand-ins for the coordinator's hosts and passkeys, and a world around a fresh
// database for tests that need neither SSH nor WebAuthn.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "eventstream/log.hpp"
#include "operations/coordinator.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::testing {

inline std::string release_of(const std::string& seed) { return "/srv/releases/sha256-" + crypto::sha256_hex(seed); }

// Targets whose state the test sets; activations and rollbacks move it as an agent would.
class FakeHosts final : public operations::Hosts {
 public:
  Result<host::Snapshot> Observe(std::stop_token stop, const inventory::Host&, std::string_view target_id) const override {
    if (stop.stop_requested()) return fail("SSH operation cancelled", ErrorKind::cancelled);
    std::lock_guard lock(mu);
    ++observations;
    auto it = targets.find(std::string(target_id));
    if (it == targets.end()) return fail("target is not managed here");
    return it->second;
  }
  Result<std::string> Activate(std::stop_token, sshclient::Deadline, const inventory::Host&,
                               std::string_view target_id, std::string_view, const std::string&,
                               std::string_view digest, std::string_view configuration, bool) const override {
    if (auto hook = before_change) hook();
    std::unique_lock lock(mu);
    auto& t = targets[std::string(target_id)];
    t.PreviousRelease = t.ActiveRelease;
    t.PreviousConfigurationDigest = t.ActiveConfigurationDigest;
    t.ActiveRelease = "/srv/releases/sha256-" + std::string(digest);
    t.ActiveConfigurationDigest = std::string(configuration);
    lock.unlock();
    // A copy: the hook may clear itself.
    if (auto hook = after_change) hook();
    return std::string("{}");
  }
  Result<std::string> Rollback(std::stop_token, sshclient::Deadline, const inventory::Host&,
                               std::string_view target_id) const override {
    if (auto hook = before_change) hook();
    std::unique_lock lock(mu);
    auto& t = targets[std::string(target_id)];
    std::swap(t.ActiveRelease, t.PreviousRelease);
    std::swap(t.ActiveConfigurationDigest, t.PreviousConfigurationDigest);
    lock.unlock();
    // A copy: the hook may clear itself.
    if (auto hook = after_change) hook();
    return std::string("{}");
  }

  static host::Snapshot settled(const std::string& active, const std::string& previous, const std::string& config,
                                const std::string& previous_config) {
    return host::Snapshot{active, previous, config, previous_config, true, "settled", false, ""};
  }

  mutable std::mutex mu;
  mutable std::map<std::string, host::Snapshot> targets;
  mutable int observations = 0;
  // Runs when a change is asked for, before the host changes (a copy: it may clear itself).
  std::function<void()> before_change;
  // Runs once the host has changed, before the call returns.
  std::function<void()> after_change;
};

// Approves whatever it began, for the user it began it for.
class FakePasskeys final : public operations::Passkeys {
 public:
  Result<authwebauthn::BeginResult> BeginApproval(std::string_view user_id, std::string_view binding) const override {
    std::lock_guard lock(mu);
    std::string token = "ceremony-" + std::to_string(begun.size()) + std::string(32, 'c');
    begun[token] = {std::string(user_id), std::string(binding)};
    return authwebauthn::BeginResult{token, "{\"challenge\":\"c\"}", from_unix_seconds(1)};
  }
  Result<authwebauthn::Approval> FinishApproval(std::string_view token, std::string_view binding,
                                                std::string_view) const override {
    std::lock_guard lock(mu);
    auto it = begun.find(std::string(token));
    if (it == begun.end() || it->second.second != binding) return fail("authwebauthn: approval failed");
    authwebauthn::Approval a;
    a.User.ID = it->second.first;
    begun.erase(it);
    return a;
  }
  mutable std::mutex mu;
  mutable std::map<std::string, std::pair<std::string, std::string>> begun;
};

// A database, an event log, one host with the given targets, and a coordinator over fakes.
class FakeWorld {
 public:
  explicit FakeWorld(const std::vector<inventory::Target>& targets) {
    path = dir.file("console.db");
    accounts = authsqlite::Open(path).value();
    store = store::Open(path).value();
    inventory.hosts.push_back(inventory::Host{"host-1", "Host one", {}, {}});
    inventory.targets = targets;
    events = std::make_shared<eventstream::Log>(dir.file(eventstream::kLogName));
    c.Store = store.get();
    c.Passkeys = passkeys;
    c.Inventory = &inventory;
    c.Hosts = hosts;
    c.Events = events;
    c.Now = [this] { return now; };
  }
  ~FakeWorld() {
    store->Close();
    accounts->Close();
  }

  static inventory::Target target(const std::string& id, const std::string& service = "web") {
    inventory::Target t;
    t.id = id;
    t.host_id = "host-1";
    t.service = service;
    t.environment = "staging";
    return t;
  }

  // A candidate for the target with its configuration revision based on base.
  std::string stage(const std::string& target, const std::string& seed, const std::string& base, Time at) {
    std::string config = crypto::sha256_hex("config " + seed);
    store::Audit a{"audit-rev-" + seed, "operator-1", "test", "test", seed, "s", at};
    EXPECT_TRUE(store->SaveConfigurationRevision(
        store::ConfigurationRevision{"rev-" + seed, target, base, config, "operator-1", "{}", "{}", "[]", at}, a));
    store::Candidate cand{"cand-" + seed, target, "host-1", "web", "pkg", "1.0", "f.tar", crypto::sha256_hex(seed),
                          config, "/srv/candidates/" + seed, "{}", false, at};
    a.ID = "audit-cand-" + seed;
    EXPECT_TRUE(store->SaveCandidate(cand, a));
    return cand.ID;
  }

  // Begins and approves an activation: the operation is executing.
  store::Operation approved_activation(const std::string& operator_id, const std::string& candidate) {
    auto begun = c.BeginActivation({}, operator_id, candidate);
    EXPECT_TRUE(begun) << begun.error().message;
    auto op = c.Approve({}, operator_id, begun->OperationID, begun->Ceremony.CeremonyToken, "{}");
    EXPECT_TRUE(op) << op.error().message;
    return *op;
  }

  // The audit row of one action on one operation.
  store::Audit audit(const std::string& operation_id, const std::string& action) const {
    auto all_audits = store->Audits(200).value();
    for (const auto& a : all_audits)
      if (a.ResourceID == operation_id && a.Action == action) return a;
    return {};
  }

  std::vector<std::string> event_ids() const {
    std::vector<std::string> out;
    auto bytes = files::read_bounded(events->path(), 16 << 20);
    if (!bytes) return out;
    std::istringstream in(*bytes);
    for (std::string line; std::getline(in, line);) out.push_back(eventstream::DecodeLine(line).value().ID);
    return out;
  }

  TempDir dir;
  std::string path;
  std::unique_ptr<authsqlite::Store> accounts;
  std::unique_ptr<store::Store> store;
  inventory::Inventory inventory;
  std::shared_ptr<FakeHosts> hosts = std::make_shared<FakeHosts>();
  std::shared_ptr<FakePasskeys> passkeys = std::make_shared<FakePasskeys>();
  std::shared_ptr<eventstream::Log> events;
  Time now = from_unix_seconds(1'800'000'000);
  operations::Coordinator c;
};

}  // namespace vost::testing
