#pragma once
// The conventional process_ families, read from /proc for this process.
#include <optional>

#include "metrics/exposition.hpp"

namespace vost::metrics {

struct ProcessStats {
  double CPUSeconds = 0;
  double StartTime = 0;  // Unix seconds
  double ResidentBytes = 0;
  double VirtualBytes = 0;
  double OpenFDs = 0;
  double MaxFDs = 0;
};

// Nothing when /proc cannot be read (the families are then left out).
std::optional<ProcessStats> ReadProcessStats();
void WriteProcess(Exposition& out, const ProcessStats& stats);

}  // namespace vost::metrics
