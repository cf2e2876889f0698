#pragma once
// A simulated managed host that needs no root: vost-ssh-sim on 127.0.0.1 running
// vost-agent-sim for each command (tools/ssh-sim/start-host).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::testing {

class SSHSimHost {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> targets;  // target id, service
    std::string host_key = "ed25519";                          // ed25519, ecdsa or rsa
    std::string host_key_algorithms;                           // offer the host key only with these
  };

  // Empty when the simulators are built; otherwise why not (tests skip with it).
  static std::string Unavailable();
  static Result<std::unique_ptr<SSHSimHost>> Start(const Options& options);
  ~SSHSimHost();

  const inventory::Host& host() const { return host_; }
  const std::string& dir() const { return dir_; }
  std::string state_dir() const { return dir_ + "/state"; }
  int port() const { return static_cast<int>(host_.observe.port); }

  // A fault switch of the agent simulator; name may be "<word>/<name>".
  void SetFault(const std::string& name, const std::string& value = "") const;
  void ClearFault(const std::string& name) const;
  // A file of the simulator's state, read whole ("" when absent).
  std::string ReadState(const std::string& relative) const;

 private:
  SSHSimHost() = default;
  std::string dir_;
  inventory::Host host_;
};

}  // namespace vost::testing
