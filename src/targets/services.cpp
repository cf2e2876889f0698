#include "targets/services.hpp"

#include <boost/json/array.hpp>

#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "targets/policy.hpp"

namespace vost::targets {

std::vector<ui::ServiceView> Services(std::stop_token stop, const inventory::Inventory& inventory,
                                      store::Store* store, const Observer& observer) {
  std::vector<ui::ServiceView> rows;
  rows.reserve(inventory.targets.size());
  for (const auto& target : inventory.targets) {
    const inventory::Host* host = inventory.FindHost(target.host_id);
    if (!host) continue;
    auto snapshot = observer.Observe(stop, *host, target.id);
    ui::ServiceView row;
    row.TargetID = target.id;
    row.Environment = target.environment;
    if (auto policy = EffectiveTargetPolicy(store, target)) row.ActivationPolicy = std::move(*policy);
    row.Host = host->id;
    row.HostName = host->name;
    row.Service = target.service;
    if (snapshot) {
      row.Active = std::move(snapshot->ActiveRelease);
      row.Previous = std::move(snapshot->PreviousRelease);
      row.ActiveConfiguration = std::move(snapshot->ActiveConfigurationDigest);
      row.PreviousConfiguration = std::move(snapshot->PreviousConfigurationDigest);
      row.Consistent = snapshot->Consistent;
      row.Status = std::move(snapshot->Disposition);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

boost::json::object ServiceJSON(const ui::ServiceView& row) {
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

std::string StatusJSON(Time observed_at, const std::vector<ui::ServiceView>& rows) {
  boost::json::array services;
  services.reserve(rows.size());
  for (const auto& row : rows) services.push_back(ServiceJSON(row));
  boost::json::object o;
  o["observed_at"] = timefmt::rfc3339_nano(observed_at);
  o["services"] = std::move(services);
  return json::html_safe(json::encode(o));
}

}  // namespace vost::targets
