#pragma once
// Counts the metrics scrape and the health page read from the console store in one pass.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace vost::store {

struct Gauges {
  struct Count {
    std::string Key;     // operations: action; jobs and workers: status
    std::string Status;  // operations only: the status
    std::int64_t N = 0;
  };
  struct WorkerBeat {
    std::string ID;
    std::string Name;
    Time LastSeen{};  // unset: never seen since registering
  };
  // Finished operations (succeeded, failed, invalidated) by action and status.
  std::vector<Count> Operations;
  std::int64_t Executing = 0;
  Time OldestExecuting{};  // unset when none executes
  std::vector<Count> Jobs;
  Time OldestQueued{};  // unset when none is queued
  std::vector<Count> Workers;
  // Active workers only, at most kMaxWorkerBeats of them, the stalest first.
  std::vector<WorkerBeat> Beats;
};

inline constexpr int kMaxWorkerBeats = 200;

}  // namespace vost::store
