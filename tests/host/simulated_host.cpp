/*
 * Starts and controls a simulated managed host for tests by running external tools. The launcher's
 * start-host script receives a fresh temporary folder and starts vost-agent-sim behind
 * vost-ssh-sim or OpenSSH sshd. It prints JSON, which Start reads into an inventory host with
 * observe and deploy SSH endpoints. Fault switches go through vost-agent-sim's fault command
 * against the state folder under dir_. RunningCommands finds the agent's live processes by
 * matching /proc command lines against that folder, and the destructor runs stop-host with -remove
 * on dir_.
 */
#include "host/simulated_host.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::testing {

namespace {

// Both binaries are found under the build folder fixed at compile time, so a test run only finds
// them after they have been built there.
std::string agent_sim() { return std::string(VOST_BINARY_DIR) + "/tools/agent-sim/vost-agent-sim"; }
std::string ssh_sim() { return std::string(VOST_BINARY_DIR) + "/tools/ssh-sim/vost-ssh-sim"; }
// sshd hosts take their scripts from tools/agent-sim and ssh_sim hosts from tools/ssh-sim, as the
// launcher enum notes; tool(sshd, "start-host") is VOST_SOURCE_DIR +
// "/tools/agent-sim/start-host".
std::string tool(SimulatedHost::Launcher launcher, const char* script) {
  return std::string(VOST_SOURCE_DIR) + (launcher == SimulatedHost::Launcher::sshd ? "/tools/agent-sim/" : "/tools/ssh-sim/") +
         script;
}

// Runs a tool; its standard error becomes the message of a failure.
Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  // A non-zero status becomes an error whose message names the program and status, with trailing
  // newlines and spaces trimmed from stderr, for example "start-host exited with 2: <stderr
  // text>"; on success only stdout is returned.
  auto e = run(program, args);
  if (e.status != 0) {
    std::string err = e.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return fail(files::base(program) + " exited with " + std::to_string(e.status) + ": " + err);
  }
  return e.out;
}

// Fields are read in order and the first failing one's status is returned; once all four are read,
// the result of finish() decides.
Status read_ssh(const boost::json::value& v, inventory::SSH& out) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  if (auto s = f->text("target", out.target); !s) return s;
  if (auto s = f->integer("port", out.port); !s) return s;
  if (auto s = f->text("known_hosts", out.known_hosts); !s) return s;
  if (auto s = f->text("identity", out.identity); !s) return s;
  return f->finish();
}

}  // namespace

const char* SimulatedHost::Name(Launcher launcher) { return launcher == Launcher::sshd ? "sshd" : "ssh_sim"; }

// Checks run from cheapest to most demanding. ssh_sim needs both simulator binaries but no root.
// sshd needs the agent binary, root and /usr/sbin/sshd, and the ssh-sim binary is not checked. The
// empty string means usable.
std::string SimulatedHost::Unavailable(Launcher launcher) {
  if (::access(agent_sim().c_str(), X_OK) != 0) return "vost-agent-sim is not built";
  if (launcher == Launcher::ssh_sim) {
    if (::access(ssh_sim().c_str(), X_OK) != 0) return "vost-ssh-sim is not built";
    return "";
  }
  if (::geteuid() != 0) return "hosts behind OpenSSH sshd need root: sshd logs in as vost-observe and vost-deploy";
  if (::access("/usr/sbin/sshd", X_OK) != 0) return "/usr/sbin/sshd is missing (package openssh-server)";
  return "";
}

Result<std::unique_ptr<SimulatedHost>> SimulatedHost::Start(const Options& options) {
  if (auto why = Unavailable(options.launcher); !why.empty()) return fail(why);
  // mkdtemp replaces the XXXXXX in place, so tmpl then names the created folder.
  char tmpl[] = "/tmp/vost-simhost-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("mkdtemp failed");
  // Once dir_ is set below, any early return destroys h, and the destructor runs stop-host on the
  // folder with -remove.
  std::unique_ptr<SimulatedHost> h(new SimulatedHost());
  h->launcher_ = options.launcher;
  h->dir_ = tmpl;

  std::vector<std::string> args = {"-dir", h->dir_, "-id", options.id, "-host-key", options.host_key};
  // sshd runs the agent itself as -sim, while ssh_sim runs the SSH simulator as -sim and hands it
  // the agent with -agent.
  if (options.launcher == Launcher::sshd) {
    args.insert(args.end(), {"-sim", agent_sim()});
  } else {
    args.insert(args.end(), {"-sim", ssh_sim(), "-agent", agent_sim()});
  }
  if (!options.host_key_algorithms.empty()) args.insert(args.end(), {"-host-key-algorithms", options.host_key_algorithms});
  // Each target is passed as "id:service", for example {"web-prod", "web"} becomes -target
  // web-prod:web.
  for (const auto& [id, service] : options.targets) args.insert(args.end(), {"-target", id + ":" + service});
  auto out = run_tool(tool(options.launcher, "start-host"), args);
  if (!out) return fail(out.error());

  auto v = json::parse(*out);
  if (!v) return fail("start-host output", v.error());
  auto f = json::Fields::of(*v);
  if (!f) return fail(f.error());
  const boost::json::value *observe = nullptr, *deploy = nullptr;
  if (auto s = f->text("id", h->host_.id); !s) return fail(s.error());
  if (auto s = f->text("name", h->host_.name); !s) return fail(s.error());
  // Whether the lookup fails or leaves the pointer null, both give the same message, so a host
  // always has both endpoints.
  if (auto s = f->value("observe", observe); !s || !observe) return fail("start-host output has no observe endpoint");
  if (auto s = f->value("deploy", deploy); !s || !deploy) return fail("start-host output has no deploy endpoint");
  if (auto s = read_ssh(*observe, h->host_.observe); !s) return fail(s.error());
  if (auto s = read_ssh(*deploy, h->host_.deploy); !s) return fail(s.error());
  return h;
}

// An empty dir_ means no folder was ever created, so there is nothing to stop; a failure of
// stop-host is ignored here.
SimulatedHost::~SimulatedHost() {
  if (!dir_.empty()) (void)run_tool(tool(launcher_, "stop-host"), {dir_, "-remove"});
}

Status SimulatedHost::SetFault(const std::string& name, const std::string& value, const std::string& scope) const {
  // A scope is joined in front of the name, so SetFault("slow", "30", "web-prod") passes
  // "web-prod/slow" to the fault command.
  auto r = run_tool(agent_sim(), {"-state", state_dir(), "fault", scope.empty() ? name : scope + "/" + name, value});
  if (!r) return fail(r.error());
  return {};
}

Status SimulatedHost::ClearFault(const std::string& name, const std::string& scope) const {
  auto r = run_tool(agent_sim(), {"-state", state_dir(), "fault", "-clear", scope.empty() ? name : scope + "/" + name});
  if (!r) return fail(r.error());
  return {};
}

Status SimulatedHost::ClearFaults() const {
  auto r = run_tool(agent_sim(), {"-state", state_dir(), "fault", "-clear-all"});
  if (!r) return fail(r.error());
  return {};
}

// /proc/<pid>/cmdline holds the arguments separated by NUL bytes, so the pattern matches only the
// consecutive arguments -state, this host's state folder and -role. Agents of other hosts have
// other folders and are not counted. If /proc cannot be opened, ec is set and the set stays empty.
std::set<int> SimulatedHost::RunningCommands() const {
  // Both launchers start the agent as "<agent> -state <state> -role <role>".
  const std::string started = std::string("-state") + '\0' + state_dir() + '\0' + "-role" + '\0';
  std::set<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Skips non-process entries such as "self" whose names are not all digits.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits between listing and reading yields no content and is skipped; 64 KiB
    // bounds the read.
    auto cmdline = files::read_bounded("/proc/" + pid + "/cmdline", 64 << 10);
    if (cmdline && cmdline->find(started) != std::string::npos) out.insert(std::stoi(pid));
  }
  return out;
}

// Polls every 10 ms until 30 s have passed, then checks once more, so a command that appears right
// at the deadline still counts.
bool SimulatedHost::WaitForNewCommand(const std::set<int>& before) const {
  const auto fresh = [&] {
    for (int pid : RunningCommands())
      if (!before.contains(pid)) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (fresh()) return true;
  return fresh();
}

std::string SimulatedHost::ReadState(const std::string& relative) const {
  // Reads at most 4 MiB; a missing or unreadable file gives "", indistinguishable from an empty
  // file.
  auto bytes = files::read_bounded(state_dir() + "/" + relative, 4 << 20);
  return bytes ? *bytes : std::string();
}

}  // namespace vost::testing
