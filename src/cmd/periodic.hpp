#pragma once
// Background passes: a pass at once and then one per tick until the stop token fires, and
// the maintenance pass as an explicit list of steps.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errorlog.hpp"
#include "platform/error.hpp"
#include "platform/taskgroup.hpp"

namespace vost::cmd {

// Runs pass at once, then every interval until stop fires. The pass gets the token, so a long
// pass ends with the shutdown too rather than delaying it.
inline void RunPeriodic(std::stop_token stop, std::chrono::milliseconds interval,
                        const std::function<void(std::stop_token)>& pass) {
  while (!stop.stop_requested()) {
    pass(stop);
    if (!SleepFor(stop, interval)) return;
  }
}

// One step of a maintenance pass. A failing step is reported to the error log and tried
// again on the next pass; the steps after it still run.
struct MaintenanceStep {
  std::string name;
  std::function<Status(std::stop_token)> run;
};

inline void RunMaintenance(const std::vector<MaintenanceStep>& steps, std::stop_token stop) {
  for (const auto& step : steps) {
    if (stop.stop_requested()) return;
    auto st = step.run(stop);
    // A step cut short by the shutdown has not failed.
    if (!st && !(st.error().is(ErrorKind::cancelled) && stop.stop_requested()))
      errorlog::Report("maintenance: " + step.name + " failed", st.error());
  }
}

}  // namespace vost::cmd
