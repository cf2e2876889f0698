/*
 * Starts a simulated host, vost-agent-sim behind vost-ssh-sim, by building shell command lines and
 * running them through popen. Start runs the ssh-sim start-host script on a fresh temporary folder
 * and reads its JSON into an inventory host with observe and deploy endpoints. The destructor runs
 * stop-host with -remove on that folder, and SetFault, ClearFault and ReadState act on the state
 * folder beneath it. Every argument is single-quoted before it reaches the shell.
 */
#include "host/ssh_sim_host.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace vost::testing {

namespace {

// Inside single quotes only a quote needs care: each ' becomes '\'', so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Collects the whole of stdout; stderr is not captured. A non-zero pclose result, whether from the
// command's exit status or from pclose itself, becomes an error naming the full command.
Result<std::string> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return fail("popen failed");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (::pclose(p) != 0) return fail("command failed: " + command);
  return out;
}

std::string ssh_sim() { return std::string(VOST_BINARY_DIR) + "/tools/ssh-sim/vost-ssh-sim"; }
std::string agent_sim() { return std::string(VOST_BINARY_DIR) + "/tools/agent-sim/vost-agent-sim"; }
std::string script(const char* name) { return std::string(VOST_SOURCE_DIR) + "/tools/ssh-sim/" + name; }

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

// Only the two binaries are checked; this host type needs no root and no system sshd.
std::string SSHSimHost::Unavailable() {
  if (::access(ssh_sim().c_str(), X_OK) != 0) return "vost-ssh-sim is not built";
  if (::access(agent_sim().c_str(), X_OK) != 0) return "vost-agent-sim is not built";
  return "";
}

Result<std::unique_ptr<SSHSimHost>> SSHSimHost::Start(const Options& options) {
  if (auto why = Unavailable(); !why.empty()) return fail(why);
  char tmpl[] = "/tmp/vost-sshsim-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("mkdtemp failed");
  // dir_ is set before start-host runs, so an early return destroys h and runs stop-host on the
  // folder.
  std::unique_ptr<SSHSimHost> h(new SSHSimHost());
  h->dir_ = tmpl;
  std::string command = shell_quote(script("start-host")) + " -dir " + shell_quote(h->dir_) + " -sim " +
                        shell_quote(ssh_sim()) + " -agent " + shell_quote(agent_sim()) + " -host-key " +
                        shell_quote(options.host_key);
  if (!options.host_key_algorithms.empty())
    command += " -host-key-algorithms " + shell_quote(options.host_key_algorithms);
  // Each target becomes one quoted "id:service" argument, for example 'web-prod:web'.
  for (const auto& [id, service] : options.targets) command += " -target " + shell_quote(id + ":" + service);
  auto out = run(command);
  if (!out) return fail(out.error());
  auto v = json::parse(*out);
  if (!v) return fail("start-host output", v.error());
  auto f = json::Fields::of(*v);
  if (!f) return fail(f.error());
  const boost::json::value *observe = nullptr, *deploy = nullptr;
  if (auto s = f->text("id", h->host_.id); !s) return fail(s.error());
  if (auto s = f->text("name", h->host_.name); !s) return fail(s.error());
  if (auto s = f->value("observe", observe); !s || !observe) return fail("start-host output has no observe endpoint");
  if (auto s = f->value("deploy", deploy); !s || !deploy) return fail("start-host output has no deploy endpoint");
  if (auto s = read_ssh(*observe, h->host_.observe); !s) return fail(s.error());
  if (auto s = read_ssh(*deploy, h->host_.deploy); !s) return fail(s.error());
  return h;
}

SSHSimHost::~SSHSimHost() {
  // An empty dir_ means no folder was created, so there is nothing to stop.
  if (!dir_.empty()) (void)run(shell_quote(script("stop-host")) + " " + shell_quote(dir_) + " -remove");
}

void SSHSimHost::SetFault(const std::string& name, const std::string& value) const {
  (void)run(shell_quote(agent_sim()) + " -state " + shell_quote(state_dir()) + " fault " + shell_quote(name) + " " +
            shell_quote(value));
}

void SSHSimHost::ClearFault(const std::string& name) const {
  (void)run(shell_quote(agent_sim()) + " -state " + shell_quote(state_dir()) + " fault -clear " + shell_quote(name));
}

std::string SSHSimHost::ReadState(const std::string& relative) const {
  // Reads at most 4 MiB; a missing or unreadable file gives "".
  auto bytes = files::read_bounded(state_dir() + "/" + relative, 4 << 20);
  return bytes ? *bytes : std::string();
}

}  // namespace vost::testing
