#pragma once
// A simulated managed host for tests: vost-agent-sim behind an SSH server on 127.0.0.1,
// started by the launcher's start-host script and stopped (its folder removed) on destruction.
//
//   auto sim = SimulatedHost::Start({.targets = {{"web-prod", "web"}}});   // vost-ssh-sim, no root
//   auto real = SimulatedHost::Start({.launcher = SimulatedHost::Launcher::sshd, ...});  // OpenSSH, root
//   ASSERT_TRUE(sim->SetFault("slow", "30", "web-prod"));                  // see tools/agent-sim/README.md
//
// Tests call Unavailable(launcher) first and skip with its text when it is not empty.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::testing {

class SimulatedHost {
 public:
  enum class Launcher {
    ssh_sim,  // tools/ssh-sim: libssh server admitting the two users by key; no root needed
    sshd,     // tools/agent-sim: a private OpenSSH sshd with system accounts; root only
  };
  struct Options {
    Launcher launcher = Launcher::ssh_sim;
    std::vector<std::pair<std::string, std::string>> targets;  // target id, service
    std::string host_key = "ed25519";                          // ed25519, ecdsa or rsa
    std::string host_key_algorithms;                           // offer the host key only with these
    std::string id = "sim-1";                                  // the inventory host id
  };

  // Empty when hosts of this launcher can run here; otherwise why not.
  static std::string Unavailable(Launcher launcher = Launcher::ssh_sim);
  static Result<std::unique_ptr<SimulatedHost>> Start(const Options& options);
  static const char* Name(Launcher launcher);  // "ssh_sim" or "sshd", for test names
  ~SimulatedHost();

  const inventory::Host& host() const { return host_; }
  Launcher launcher() const { return launcher_; }
  const std::string& dir() const { return dir_; }
  std::string state_dir() const { return dir_ + "/state"; }
  int port() const { return static_cast<int>(host_.observe.port); }

  // A fault switch of the agent simulator, for every command or, with scope, for one command
  // word or one target. Unknown names and failed writes are errors.
  Status SetFault(const std::string& name, const std::string& value = "", const std::string& scope = "") const;
  Status ClearFault(const std::string& name, const std::string& scope = "") const;
  // Removes every fault.
  Status ClearFaults() const;
  // A file of the simulator's state, read whole ("" when absent).
  std::string ReadState(const std::string& relative) const;
  // The agent simulator's processes running a command for a caller now, by process id: a
  // caller whose command runs has connected and logged in.
  std::set<int> RunningCommands() const;
  // Waits (up to 30 s) for a command that is not among before; false when none came.
  bool WaitForNewCommand(const std::set<int>& before = {}) const;

 private:
  SimulatedHost() = default;
  Launcher launcher_ = Launcher::ssh_sim;
  std::string dir_;
  inventory::Host host_;
};

// One host per launcher for a parameterised suite: started on first use, kept for the
// suite's other cases, stopped by clear() (call it from TearDownTestSuite).
class SharedHosts {
 public:
  // The host of options.launcher, started with options unless one already runs.
  Result<SimulatedHost*> get(const SimulatedHost::Options& options) {
    auto& h = hosts_[options.launcher];
    if (!h) {
      auto started = SimulatedHost::Start(options);
      if (!started) return fail(started.error());
      h = std::move(*started);
    }
    return h.get();
  }
  void clear() { hosts_.clear(); }

 private:
  std::map<SimulatedHost::Launcher, std::unique_ptr<SimulatedHost>> hosts_;
};

}  // namespace vost::testing
