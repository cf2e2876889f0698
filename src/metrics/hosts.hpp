#pragma once
// The host watch: a background pass that observes every target of the inventory, read-only,
// and remembers per host and target whether the last observation succeeded, when one last
// did, and how long observations take.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "inventory/inventory.hpp"
#include "metrics/registry.hpp"
#include "platform/clock.hpp"
#include "targets/observer.hpp"

namespace vost::metrics {

struct HostState {
  std::string Host;
  std::string Target;
  bool Observed = false;  // false: no pass has reached it yet
  bool Up = false;
  Time LastAttempt{};
  Time LastSuccess{};  // unset: never succeeded
  Time DownSince{};    // the first failure after the last success; unset while up
  std::string Error;   // the last failure's message
};

class HostWatch {
 public:
  static constexpr std::size_t kParallel = 8;

  // Observes every target whose host is in the inventory, kParallel at a time, and records
  // each outcome; returns when all have answered or stop is requested.
  void Pass(std::stop_token stop, const inventory::Inventory& inventory, const targets::Observer& observer,
            const Now& now);
  void Record(std::string_view host, std::string_view target, bool up, Time at, double seconds,
              std::string_view error = {});

  // One state per target of the inventory, in its order: targets the inventory dropped are
  // forgotten, new ones read as not observed yet.
  std::vector<HostState> States(const inventory::Inventory& inventory) const;
  Histogram::Snapshot Durations() const { return durations_.Read(); }
  std::span<const double> bounds() const { return durations_.bounds(); }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, HostState, std::less<>> states_;
  Histogram durations_{kObservationBuckets};
};

}  // namespace vost::metrics
