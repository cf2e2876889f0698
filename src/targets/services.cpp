/*
 * Builds the overview rows. Each inventory target is paired with its host, all pairs are observed
 * in parallel, and one row per pair is filled in inventory order with the effective policy and the
 * observed release state. Workers claim job indices from one atomic counter, so each result lands
 * in its own slot and needs no sorting. ServiceJSON and StatusJSON turn the rows into the status
 * line.
 */
#include "targets/services.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <boost/json/array.hpp>

#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "targets/policy.hpp"

namespace vost::targets {

namespace {

struct Job {
  const inventory::Target* target;
  const inventory::Host* host;
};

// Observes every job, `parallel` at a time, the calling thread among the workers; results
// stay in job order.
std::vector<Result<host::Snapshot>> observe_all(std::stop_token stop, const std::vector<Job>& jobs,
                                                const Observer& observer, std::size_t parallel) {
  // One slot per job, written only by the worker that claimed its index, so no two threads touch
  // the same slot.
  std::vector<std::optional<Result<host::Snapshot>>> slots(jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker; a worker stops once the counter passes the
    // last job.
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();)
      slots[i].emplace(observer.Observe(stop, *jobs[i].host, jobs[i].target->id));
  };
  {
    // The jthreads join when this block ends, so every slot is filled before it is read below.
    std::vector<std::jthread> helpers;
    // At least one worker and never more than there are jobs. For example, parallel 8 with 3 jobs
    // gives 3 workers, two helper threads plus the caller; parallel 0 counts as 1, and with no
    // jobs no helper is started.
    const std::size_t workers = std::min(std::max<std::size_t>(parallel, 1), jobs.size());
    for (std::size_t k = 1; k < workers; ++k) helpers.emplace_back(work);
    work();
  }
  std::vector<Result<host::Snapshot>> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace

std::vector<ServiceRow> Services(std::stop_token stop, const inventory::Inventory& inventory, store::Store* store,
                              const Observer& observer, std::size_t parallel) {
  std::vector<Job> jobs;
  jobs.reserve(inventory.targets.size());
  // A target whose host_id finds no host is dropped here, before observation, and so gets no row.
  for (const auto& target : inventory.targets)
    if (const inventory::Host* host = inventory.FindHost(target.host_id)) jobs.push_back({&target, host});
  auto snapshots = observe_all(stop, jobs, observer, parallel);

  std::vector<ServiceRow> rows;
  rows.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& target = *jobs[i].target;
    const auto& host = *jobs[i].host;
    ServiceRow row;
    row.TargetID = target.id;
    row.Environment = target.environment;
    // A failed policy read only leaves the field empty and is logged; the row is still produced.
    if (auto policy = EffectiveTargetPolicy(store, target))
      row.ActivationPolicy = std::move(*policy);
    else
      errorlog::Report("overview policy read failed", policy.error().wrapped("target " + target.id));
    row.Host = host.id;
    row.HostName = host.name;
    row.Service = target.service;
    // A failed or cancelled observation leaves the row's defaults; only failures other than
    // cancellation are logged.
    if (auto& snapshot = snapshots[i]) {
      row.Active = std::move(snapshot->ActiveRelease);
      row.Previous = std::move(snapshot->PreviousRelease);
      row.ActiveConfiguration = std::move(snapshot->ActiveConfigurationDigest);
      row.PreviousConfiguration = std::move(snapshot->PreviousConfigurationDigest);
      row.Consistent = snapshot->Consistent;
      row.Status = std::move(snapshot->Disposition);
    } else if (!snapshot.error().is(ErrorKind::cancelled)) {
      errorlog::Report("overview observation failed", snapshot.error().wrapped("target " + target.id));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

boost::json::object ServiceJSON(const ServiceRow& row) {
  boost::json::object o;
  o["target_id"] = row.TargetID;
  o["environment"] = row.Environment;
  o["activation_policy"] = row.ActivationPolicy;
  o["host"] = row.Host;
  o["host_name"] = row.HostName;
  o["service"] = row.Service;
  o["active_release"] = row.Active;
  o["previous_release"] = row.Previous;
  o["active_configuration_digest"] = row.ActiveConfiguration;
  o["previous_configuration_digest"] = row.PreviousConfiguration;
  o["disposition"] = row.Status;
  o["consistent"] = row.Consistent;
  return o;
}

std::string StatusJSON(Time observed_at, const std::vector<ServiceRow>& rows) {
  boost::json::array services;
  services.reserve(rows.size());
  for (const auto& row : rows) services.push_back(ServiceJSON(row));
  boost::json::object o;
  o["observed_at"] = timefmt::rfc3339_nano(observed_at);
  o["services"] = std::move(services);
  return json::html_safe(json::encode(o));
}

}  // namespace vost::targets
