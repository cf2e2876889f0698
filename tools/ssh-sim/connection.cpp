// One connection: the login phase runs on libssh's event loop with server callbacks; once
// the exec request is in, a plain poll loop relays between the channel and the agent's
// pipes. Client input is read from libssh only while the agent has taken what came before
// (at most pending_limit bytes waiting), so the channel window, not memory, absorbs a
// large upload.
#include "connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keys.hpp"
#include "platform/files.hpp"

namespace vost::sshsim {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t pending_limit = 256 * 1024;
constexpr std::size_t chunk = 64 * 1024;
constexpr int max_auth_failures = 6;
constexpr unsigned login_grace_seconds = 30;

void log(const std::string& line) {
  std::string text = "vost-ssh-sim[" + std::to_string(::getpid()) + "]: " + line + "\n";
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
}

struct Connection {
  const Settings& settings;
  ssh_session session;
  std::string user;  // set once authenticated
  int failures = 0;
  ssh_channel channel = nullptr;
  std::optional<std::string> command;
  ssh_channel_callbacks_struct channel_callbacks{};
};

bool known_user(const char* user) {
  return user && (std::strcmp(user, "vost-observe") == 0 || std::strcmp(user, "vost-deploy") == 0);
}

int on_auth_pubkey(ssh_session, const char* user, ssh_key key, char state, void* userdata) {
  auto* c = static_cast<Connection*>(userdata);
  bool allowed = c->user.empty() && known_user(user) &&
                 authorized(files::join(c->settings.authorized_keys, user), key);
  if (allowed && state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // a probe: this key would do
  if (allowed && state == SSH_PUBLICKEY_STATE_VALID) {
    c->user = user;
    return SSH_AUTH_SUCCESS;
  }
  ++c->failures;
  return SSH_AUTH_DENIED;
}

int on_exec(ssh_session, ssh_channel, const char* command, void* userdata) {
  auto* c = static_cast<Connection*>(userdata);
  if (c->command || !command) return -1;
  c->command = command;
  return 0;
}

// Session channels only, one per connection, after authentication. Requests without a
// callback (pty, shell, env, subsystem) are refused by libssh.
ssh_channel on_session_open(ssh_session session, void* userdata) {
  auto* c = static_cast<Connection*>(userdata);
  if (c->user.empty() || c->channel) return nullptr;
  c->channel = ssh_channel_new(session);
  if (!c->channel) return nullptr;
  c->channel_callbacks.userdata = c;
  c->channel_callbacks.channel_exec_request_function = on_exec;
  ssh_callbacks_init(&c->channel_callbacks);
  ssh_set_channel_callbacks(c->channel, &c->channel_callbacks);
  return c->channel;
}

bool connected(ssh_session s) { return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0; }

std::string address_text(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return "0.0.0.0 0";
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
  return std::string(ip) + " " + std::to_string(ntohs(in->sin_port));
}

struct Agent {
  pid_t pid = -1;
  files::Fd in, out, err;
};

// The agent runs without a shell; the command reaches it only through SSH_ORIGINAL_COMMAND.
std::optional<Agent> spawn(const Connection& c) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) return ::close(in[0]), ::close(in[1]), std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0)
    return ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]), std::nullopt;

  std::string role = c.user == "vost-observe" ? "observe" : "deploy";
  int fd = ssh_get_fd(c.session);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "USER=" + c.user,
      "LOGNAME=" + c.user,
      "SSH_ORIGINAL_COMMAND=" + *c.command,
      "SSH_CONNECTION=" + address_text(fd, true) + " " + address_text(fd, false),
  };
  std::vector<std::string> args = {c.settings.agent, "-state", c.settings.state, "-role", role};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    const char msg[] = "vost-ssh-sim: cannot run the agent\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Agent a;
  a.pid = pid;
  a.in.reset(in[1]);
  a.out.reset(out[0]);
  a.err.reset(err[0]);
  if (pid < 0) return std::nullopt;
  for (int f : {a.in.get(), a.out.get(), a.err.get()}) ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
  return a;
}

int reap(pid_t pid, bool hurry) {
  if (hurry) ::kill(pid, SIGTERM);
  auto deadline = steady::now() + 2s;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, hurry ? WNOHANG : 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (hurry && steady::now() >= deadline) {
      ::kill(pid, SIGKILL);
      hurry = false;
    } else if (hurry) {
      ::usleep(10000);
    }
  }
}

// Moves what the agent wrote to the channel; false when the client is gone.
bool forward(files::Fd& from, ssh_channel channel, bool is_stderr) {
  char buffer[chunk];
  ssize_t n = ::read(from.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    from.reset();
    return true;
  }
  for (ssize_t off = 0; off < n;) {
    auto left = static_cast<uint32_t>(n - off);
    int w = is_stderr ? ssh_channel_write_stderr(channel, buffer + off, left)
                      : ssh_channel_write(channel, buffer + off, left);
    if (w == SSH_ERROR) return false;
    off += w;
  }
  return true;
}

// Relays until the agent has closed stdout and stderr; false when the client went away first.
bool relay(Connection& c, Agent& a) {
  ssh_channel ch = c.channel;
  std::string pending;
  std::size_t taken = 0;  // bytes of pending already written to the agent
  bool client_eof = false;
  std::vector<char> buffer(chunk);
  while (a.out || a.err) {
    bool progress = false;
    std::size_t waiting = pending.size() - taken;
    // Without an agent stdin, input is read and dropped so the client can finish sending.
    bool want_input = !client_eof && (!a.in || waiting < pending_limit);
    if (want_input) {
      std::size_t room = a.in ? pending_limit - waiting : chunk;
      int n = ssh_channel_read_nonblocking(ch, buffer.data(), static_cast<uint32_t>(std::min(room, chunk)), 0);
      if (n == SSH_ERROR) return false;
      if (n > 0) {
        if (a.in) pending.append(buffer.data(), static_cast<std::size_t>(n));
        progress = true;
      } else if (ssh_channel_is_eof(ch)) {
        client_eof = true;
      }
    }
    if (!connected(c.session) || ssh_channel_is_closed(ch)) return false;

    if (a.in && taken < pending.size()) {
      ssize_t w = ::write(a.in.get(), pending.data() + taken, pending.size() - taken);
      if (w > 0) {
        taken += static_cast<std::size_t>(w);
        progress = true;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        a.in.reset();  // the agent stopped reading
      }
      if (!a.in || taken == pending.size()) {
        pending.clear();
        taken = 0;
      }
    }
    if (a.in && client_eof && pending.empty()) a.in.reset();

    want_input = !client_eof && (!a.in || pending.size() - taken < pending_limit);
    pollfd fds[4] = {};
    fds[0] = {ssh_get_fd(c.session), static_cast<short>(want_input ? POLLIN : POLLRDHUP), 0};
    fds[1] = {a.out ? a.out.get() : -1, POLLIN, 0};
    fds[2] = {a.err ? a.err.get() : -1, POLLIN, 0};
    fds[3] = {a.in && taken < pending.size() ? a.in.get() : -1, POLLOUT, 0};
    if (::poll(fds, 4, progress ? 0 : 1000) < 0 && errno != EINTR) return false;
    // A client that hangs up while the agent is not taking input.
    if (!want_input && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    if (fds[1].revents && !forward(a.out, ch, false)) return false;
    if (fds[2].revents && !forward(a.err, ch, true)) return false;
  }
  return true;
}

// After the channel is closed, gives the client a moment to disconnect first, so that our
// close never races input it is still sending.
void linger(ssh_session session) {
  ssh_event event = ssh_event_new();
  if (!event) return;
  if (ssh_event_add_session(event, session) == SSH_OK) {
    auto deadline = steady::now() + 2s;
    while (connected(session) && steady::now() < deadline)
      if (ssh_event_dopoll(event, 100) == SSH_ERROR) break;
    ssh_event_remove_session(event, session);
  }
  ssh_event_free(event);
}

}  // namespace

int serve(ssh_session session, const Settings& settings) {
  Connection c{settings, session};
  ssh_server_callbacks_struct callbacks{};
  callbacks.userdata = &c;
  callbacks.auth_pubkey_function = on_auth_pubkey;
  callbacks.channel_open_request_session_function = on_session_open;
  ssh_callbacks_init(&callbacks);
  ssh_set_server_callbacks(session, &callbacks);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);

  // Key exchange, login and the exec request must all be done within the grace time.
  ::alarm(login_grace_seconds);
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    log(std::string("key exchange failed: ") + ssh_get_error(session));
    return 1;
  }
  ssh_event event = ssh_event_new();
  if (!event || ssh_event_add_session(event, session) != SSH_OK) return 1;
  while (!c.command) {
    if (ssh_event_dopoll(event, 1000) == SSH_ERROR || !connected(session)) break;
    if (c.failures >= max_auth_failures) {
      log("too many authentication failures");
      break;
    }
    if (c.channel && ssh_channel_is_closed(c.channel)) break;
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  if (!c.command) {
    ssh_disconnect(session);
    return 1;
  }
  ::alarm(0);

  auto agent = spawn(c);
  if (!agent) {
    log("cannot start the agent");
    ssh_channel_request_send_exit_status(c.channel, 127);
    ssh_channel_send_eof(c.channel);
    ssh_channel_close(c.channel);
    ssh_disconnect(session);
    return 1;
  }
  bool completed = relay(c, *agent);
  agent->in.reset();
  agent->out.reset();
  agent->err.reset();
  int status = reap(agent->pid, !completed);
  if (!completed) {
    log(c.user + " left during '" + *c.command + "'; agent stopped");
    ssh_disconnect(session);
    return 1;
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    ssh_channel_request_send_exit_signal(c.channel, name ? name : "KILL", WCOREDUMP(status), "", "");
    log(c.user + " ran '" + *c.command + "': signal " + (name ? name : "?"));
  } else {
    ssh_channel_request_send_exit_status(c.channel, WEXITSTATUS(status));
    log(c.user + " ran '" + *c.command + "': exit " + std::to_string(WEXITSTATUS(status)));
  }
  ssh_channel_send_eof(c.channel);
  ssh_channel_close(c.channel);
  linger(session);
  ssh_disconnect(session);
  return 0;
}

}  // namespace vost::sshsim
