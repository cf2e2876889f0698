#pragma once
// The agent simulator without SSH: each command runs vost-agent-sim as a local child process
// on one state directory, exactly as the forced command would behind sshd. Fast enough to run
// an execution many times a second.
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "inventory/inventory.hpp"
#include "platform/error.hpp"
#include "platform/ssh/runner.hpp"

namespace vost::testing {

class LocalAgentRunner final : public sshclient::SSHRunner {
 public:
  LocalAgentRunner(std::string agent, std::string state) : agent_(std::move(agent)), state_(std::move(state)) {}
  // The deadline is not enforced: the agent simulator ends on its own.
  Result<std::string> Run(std::stop_token stop, sshclient::Deadline deadline, const sshclient::Endpoint& endpoint,
                          std::span<const std::string> words, sshclient::Reader* input) override;

 private:
  std::string agent_;
  std::string state_;
};

// The agent simulator built beside the tests.
std::string AgentSimPath();

// A local host: state initialised for one target, and an inventory host whose endpoints pass
// the client's file checks (the runner never connects to them).
struct LocalHost {
  std::string state;
  inventory::Host host;
};
Result<LocalHost> MakeLocalHost(const std::string& dir, const std::string& host_id, const std::string& target_id,
                                const std::string& service);

}  // namespace vost::testing
