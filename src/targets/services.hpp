#pragma once
// The overview rows: every target with the release state just observed on its host. The
// overview page and the live status stream share them.
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "inventory/inventory.hpp"
#include "platform/clock.hpp"
#include "targets/observer.hpp"

namespace vost::store {
class Store;
}

namespace vost::targets {

// One target's observed release state.
struct ServiceRow {
  std::string TargetID;
  std::string Environment;
  std::string ActivationPolicy;  // effective policy; empty when it could not be read
  std::string Host;
  std::string HostName;
  std::string Service;
  std::string Active;
  std::string Previous;
  std::string ActiveConfiguration;
  std::string PreviousConfiguration;
  std::string Status = "unavailable";  // the observed disposition
  bool Consistent = false;
};

// Observations under way at once in one pass: a dead host costs one time-out, not one per target.
inline constexpr std::size_t kParallelObservations = 8;

// One row per target in inventory order. Targets are observed in parallel, at most
// `parallel` at a time; a stop request ends the observations under way. A target whose host
// is not in the inventory has no row; one that cannot be observed keeps "unavailable", empty
// release fields and Consistent false. The policy is left empty when it cannot be read.
// Failed observations (other than cancelled ones) and policy reads go to the error log.
std::vector<ServiceRow> Services(std::stop_token stop, const inventory::Inventory& inventory, store::Store* store,
                              const Observer& observer, std::size_t parallel = kParallelObservations);

// The row with its JSON keys, in table order.
boost::json::object ServiceJSON(const ServiceRow& row);
// {"observed_at": RFC 3339 with nanoseconds, "services": [...]} as one compact line.
std::string StatusJSON(Time observed_at, const std::vector<ServiceRow>& rows);

}  // namespace vost::targets
