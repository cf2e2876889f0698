#pragma once
// A simulated managed host for tests: a private sshd on 127.0.0.1 running vost-agent-sim
// for the vost-observe and vost-deploy accounts (tools/agent-sim/start-host).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::testing {

class SimulatedHost {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> targets;  // target id, service
    std::string host_key = "ed25519";                          // ed25519, ecdsa or rsa
    std::string host_key_algorithms;                           // sshd's HostKeyAlgorithms, when set
  };

  // Empty when simulated hosts can run here; otherwise why not (tests skip with it).
  static std::string Unavailable();
  static Result<std::unique_ptr<SimulatedHost>> Start(const Options& options);
  ~SimulatedHost();

  const inventory::Host& host() const { return host_; }
  const std::string& dir() const { return dir_; }
  std::string state_dir() const { return dir_ + "/state"; }
  int port() const { return static_cast<int>(host_.observe.port); }

  // A fault switch of the simulator (see tools/agent-sim/main.cpp); name may be "<word>/<name>".
  void SetFault(const std::string& name, const std::string& value = "") const;
  void ClearFault(const std::string& name) const;
  // A file of the simulator's state, read whole ("" when absent).
  std::string ReadState(const std::string& relative) const;

 private:
  SimulatedHost() = default;
  std::string dir_;
  inventory::Host host_;
};

}  // namespace vost::testing
