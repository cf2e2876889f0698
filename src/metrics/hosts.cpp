/*
 * Runs observation passes over the inventory's targets and keeps the latest outcome for each host
 * and target pair. Pass splits the work across up to kParallel threads, which pull from a shared
 * index and call Record. Record updates states_ under mu_ and feeds each duration into a
 * histogram. States reads the map back under the same lock, in inventory order.
 */
#include "metrics/hosts.hpp"

#include <atomic>
#include <thread>

namespace vost::metrics {

void HostWatch::Pass(std::stop_token stop, const inventory::Inventory& inventory, const targets::Observer& observer,
                     const Now& now) {
  std::vector<std::pair<const inventory::Host*, const inventory::Target*>> work;
  for (const auto& t : inventory.targets)
    if (const auto* h = inventory.FindHost(t.host_id)) work.emplace_back(h, &t);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    // Each thread claims the next index atomically, so every pair is observed once. A stop request
    // ends the loop between observations.
    for (std::size_t i; (i = next.fetch_add(1)) < work.size() && !stop.stop_requested();) {
      auto [host, target] = work[i];
      auto began = std::chrono::steady_clock::now();
      auto seen = observer.Observe(stop, *host, target->id);
      if (stop.stop_requested()) return;  // a cut-short observation says nothing of the host
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      Record(host->id, target->id, seen.has_value(), now(), seconds, seen ? "" : seen.error().message);
    }
  };
  std::vector<std::jthread> helpers;
  // The calling thread is itself a worker, so at most kParallel - 1 helpers start. The jthreads
  // join when helpers is destroyed, so Pass returns only after every worker has finished.
  for (std::size_t i = 1; i < kParallel && i < work.size(); ++i) helpers.emplace_back(run);
  run();
}

void HostWatch::Record(std::string_view host, std::string_view target, bool up, Time at, double seconds,
                       std::string_view error) {
  durations_.Observe(seconds);
  std::lock_guard lock(mu_);
  auto& s = states_[{std::string(host), std::string(target)}];
  s.Host = host;
  s.Target = target;
  s.Observed = true;
  s.Up = up;
  s.LastAttempt = at;
  s.Error = error;
  if (up) {
    s.LastSuccess = at;
    s.DownSince = {};
  } else if (s.DownSince == Time{}) {
    s.DownSince = at;
  }
}

std::vector<HostState> HostWatch::States(const inventory::Inventory& inventory) const {
  std::vector<HostState> out;
  std::lock_guard lock(mu_);
  for (const auto& t : inventory.targets) {
    if (!inventory.FindHost(t.host_id)) continue;
    auto it = states_.find(std::pair<std::string, std::string>(t.host_id, t.id));
    if (it != states_.end()) out.push_back(it->second);
    else out.push_back(HostState{.Host = t.host_id, .Target = t.id});
  }
  return out;
}

}  // namespace vost::metrics
