/*
 * Stands in for an SSH session by running the agent simulator as a child process. Run forks
 * vost-agent-sim on one state directory, with a role taken from the first command word and the
 * joined words in SSH_ORIGINAL_COMMAND. It feeds the caller's input to the child's stdin while
 * collecting stdout and stderr, and turns a bad exit into the same failure text the SSH path
 * gives. MakeLocalHost runs the simulator's init and writes placeholder client files, so the
 * inventory host it returns has endpoints; Run never looks at the endpoint.
 */
#include "operations/local_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::testing {

namespace {

// Words are joined with single spaces and no quoting, so {"a", "b c"} and {"a", "b", "c"} both
// give "a b c".
std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string AgentSimPath() { return std::string(VOST_BINARY_DIR) + "/tools/agent-sim/vost-agent-sim"; }

Result<std::string> LocalAgentRunner::Run(std::stop_token stop, sshclient::Deadline, const sshclient::Endpoint&,
                                          std::span<const std::string> words, sshclient::Reader* input) {
  if (stop.stop_requested()) return fail("SSH operation cancelled", ErrorKind::cancelled);
  // An agent that stops reading early must not take the caller down with it.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  // Only vost-observe-v1 as the first word picks the observe role; an empty command or any other
  // first word runs as deploy.
  std::string role = !words.empty() && words[0] == "vost-observe-v1" ? "observe" : "deploy";
  std::string command = joined(words);
  int in[2], out[2], err[2];
  // The pipes are close-on-exec, but dup2 clears that flag on the copies at 0, 1 and 2, so those
  // are the only ends the agent keeps after execl.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return fail("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("SSH_ORIGINAL_COMMAND", command.c_str(), 1);
    std::string state = "-state=" + state_, as = "-role=" + role;
    ::execl(agent_.c_str(), agent_.c_str(), state.c_str(), as.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  files::Fd to(in[1]), from(out[0]), errors(err[0]);
  ::fcntl(to.get(), F_SETFL, O_NONBLOCK);

  // Feed stdin while draining stdout and stderr, as the SSH channel would.
  std::string stdout_text, stderr_text, pending;
  // With no reader, stdin closes at once, so the agent sees end of file before it can wait for
  // input.
  bool input_done = input == nullptr;
  if (input_done) to.reset();
  std::vector<char> buf(256 * 1024);
  while (from || errors) {
    // A new chunk is read only once the previous one is fully written, so at most one buffer of
    // input is held at a time.
    if (!input_done && pending.empty()) {
      auto n = input->read(buf.data(), buf.size());
      // A failing reader kills and reaps the child before returning, so no agent outlives the
      // call.
      if (!n) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(n.error());
      }
      // A zero-byte read ends the input; closing stdin lets the agent finish and close its output.
      if (*n == 0) {
        input_done = true;
        to.reset();
      } else {
        pending.assign(buf.data(), *n);
      }
    }
    // poll skips a negative descriptor, so the stdin slot goes inert once stdin is closed.
    pollfd fds[3] = {{from.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}, {to ? to.get() : -1, POLLOUT, 0}};
    // EINTR simply repeats the loop; any other poll failure leaves it and goes on to reap the
    // child.
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (to && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The non-blocking write may take only part of pending; the rest is written on a later
      // round.
      ssize_t w = ::write(to.get(), pending.data(), pending.size());
      if (w > 0) pending.erase(0, static_cast<std::size_t>(w));
      else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The agent stopped reading: what it says on exit tells why.
        input_done = true;
        // Dropping the unwritten input lets the loop end on the output streams alone.
        pending.clear();
        to.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      files::Fd& fd = i == 0 ? from : errors;
      if (!fd || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A zero read or a real error closes that stream; the loop ends once both output streams are
      // closed.
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) (i == 0 ? stdout_text : stderr_text).append(buf.data(), static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) fd.reset();
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is reported as status 255. For example, an exit of 3 with "disk
  // full\n" on stderr gives "SSH operation failed: exit status 3: disk full".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!stderr_text.empty() && stderr_text.back() == '\n') stderr_text.pop_back();
    return fail("SSH operation failed: exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 255) +
                ": " + stderr_text);
  }
  // On success only stdout is returned; stderr is dropped.
  return stdout_text;
}

Result<LocalHost> MakeLocalHost(const std::string& dir, const std::string& host_id, const std::string& target_id,
                                const std::string& service) {
  LocalHost h;
  h.state = dir + "/state";
  // The init text comes from the child's stderr when init exits nonzero.
  auto init = run(AgentSimPath(), {"-state=" + h.state, "init", "-target", target_id, "-service", service});
  if (init.status != 0) return fail("agent init: " + init.err);
  std::string client = dir + "/client";
  ::mkdir(client.c_str(), 0700);
  // The runner never reads these files; only their presence and modes matter.
  for (auto [name, mode] : {std::pair{"known_hosts", 0644}, std::pair{"identity", 0600}}) {
    if (auto s = files::write_atomic(client + "/" + name, "unused\n", static_cast<mode_t>(mode)); !s)
      return fail(s.error());
  }
  inventory::SSH ssh{"vost-deploy@127.0.0.1", 22, client + "/known_hosts", client + "/identity"};
  h.host = inventory::Host{host_id, "Local host", ssh, ssh};
  // The observe endpoint gets its own login, while deploy keeps vost-deploy; both point to
  // loopback port 22.
  h.host.observe.target = "vost-observe@127.0.0.1";
  return h;
}

}  // namespace vost::testing
