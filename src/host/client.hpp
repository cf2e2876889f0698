#pragma once
// The host agent client: the agent's protocols over the SSH runner, every input checked
// before anything leaves the console.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "host/replies.hpp"
#include "inventory/inventory.hpp"
#include "platform/error.hpp"
#include "platform/ssh/runner.hpp"

namespace vost::host {

// Every call ends by a stop request on its token ("SSH operation cancelled") or at its bound
// ("SSH operation timed out"): reads after ReadTimeout, changes at the caller's deadline.
class Client {
 public:
  // Absent: a NativeSSHRunner without dialer or timing.
  std::shared_ptr<sshclient::SSHRunner> Runner;
  // Bound of one observation or configuration read, connection included.
  std::chrono::milliseconds ReadTimeout{30000};

  Result<Snapshot> Observe(std::stop_token stop, const inventory::Host& host, std::string_view target_id) const;
  Result<ConfigurationSnapshot> Configuration(std::stop_token stop, const inventory::Host& host,
                                              std::string_view target_id) const;
  // Sends the revision document framed; gives the agent's raw JSON answer.
  Result<std::string> StageConfiguration(std::stop_token stop, sshclient::Deadline deadline,
                                         const inventory::Host& host, std::string_view target_id,
                                         std::string_view document) const;
  // Hashes the artifact file, then streams the framed receive header and the file.
  Result<std::string> Activate(std::stop_token stop, sshclient::Deadline deadline, const inventory::Host& host,
                               std::string_view target_id, std::string_view service,
                               const std::string& artifact_path, std::string_view artifact_digest,
                               std::string_view configuration_digest, bool forward_only) const;
  Result<std::string> Rollback(std::stop_token stop, sshclient::Deadline deadline, const inventory::Host& host,
                               std::string_view target_id) const;

 private:
  sshclient::SSHRunner& runner() const;
};

// Fails unless the agent reports the target consistent and "settled".
Status RequireSettled(const Snapshot& snapshot);

sshclient::Endpoint EndpointOf(const inventory::SSH& ssh);

}  // namespace vost::host
