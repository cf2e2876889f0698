/*
 * Provides an Observer that answers from a map keyed by target id, plus builders for a settled
 * snapshot, a host and a target that fill only the fields these tests read. Observe counts the
 * call, runs the optional hook, then looks the target up under the same mutex that set takes.
 * Because of that shared lock, a test can change answers while a stream is observing on another
 * thread.
 */
#pragma once
// A scripted observer and an inventory builder for the overview tests.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "targets/observer.hpp"

namespace vost::testing {

// Answers from a per-target table; targets without an entry fail as an unreachable host.
class FakeObserver final : public targets::Observer {
 public:
  std::map<std::string, host::Snapshot> snapshots;
  std::function<void(const std::string& target_id)> on_observe;  // runs before answering
  Error fail_with{"SSH host is unavailable"};                     // the answer for targets without an entry

  Result<host::Snapshot> Observe(std::stop_token, const inventory::Host&, std::string_view target_id) const override {
    // The count goes up before the hook and the lookup, so a failed observation still counts as a
    // call.
    calls.fetch_add(1);
    // The hook runs before the lock is taken, so it may call set without deadlocking on the
    // non-recursive mutex.
    if (on_observe) on_observe(std::string(target_id));
    std::lock_guard lock(mu);
    auto it = snapshots.find(std::string(target_id));
    if (it == snapshots.end()) return fail(fail_with);
    return it->second;
  }
  void set(const std::string& target_id, host::Snapshot s) {
    std::lock_guard lock(mu);
    snapshots[target_id] = std::move(s);
  }

  mutable std::atomic<int> calls{0};
  mutable std::mutex mu;
};

inline host::Snapshot settled(const std::string& active, const std::string& previous = "") {
  host::Snapshot s;
  s.ActiveRelease = active;
  s.PreviousRelease = previous;
  s.ActiveConfigurationDigest = std::string(64, 'a');
  // With no previous release both previous fields stay empty; for example,
  // settled("/srv/web/sha256-1") leaves PreviousConfigurationDigest empty.
  s.PreviousConfigurationDigest = previous.empty() ? "" : std::string(64, 'b');
  s.Consistent = true;
  s.Disposition = "settled";
  return s;
}

inline inventory::Host host_of(const std::string& id, const std::string& name) {
  inventory::Host h;
  h.id = id;
  h.name = name;
  return h;
}

inline inventory::Target target_of(const std::string& id, const std::string& host_id, const std::string& service,
                                   const std::string& environment, const std::string& policy) {
  inventory::Target t;
  t.id = id;
  t.host_id = host_id;
  t.service = service;
  t.environment = environment;
  t.activation_policy = policy;
  return t;
}

}  // namespace vost::testing
