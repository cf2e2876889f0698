// vost-ssh-sim: a managed host's SSH side without system accounts. It listens on
// 127.0.0.1, presents its host key, admits "vost-observe" and "vost-deploy" by the public
// keys in <authorized-keys>/<user>, and runs vost-agent-sim for each exec request with the
// command in SSH_ORIGINAL_COMMAND. Each connection is served by its own process.
//
//   vost-ssh-sim -state DIR -authorized-keys DIR -host-key FILE [-host-key-type ed25519|ecdsa|rsa]
//                [-host-key-algorithms LIST] [-port N] [-port-file FILE] [-agent PATH]
//   vost-ssh-sim keygen -type ed25519|ecdsa|rsa -out FILE [-comment TEXT]
//
// A missing host key is generated with -host-key-type. Port 0 picks a free port; the port
// is printed on stdout and written to -port-file once connections are accepted.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "connection.hpp"
#include "keys.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"

using namespace vost;

namespace {

int usage_error(const std::string& message) {
  std::cerr << "vost-ssh-sim: " << message << "\n";
  return 2;
}

std::string sibling_agent() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  return files::join(files::dir(files::dir(self)), "agent-sim/vost-agent-sim");
}

int keygen(std::span<const std::string> args) {
  flags::FlagSet fs("vost-ssh-sim keygen");
  std::string type, out, comment;
  fs.text("type", &type, "ed25519", "ed25519, ecdsa or rsa");
  fs.text("out", &out, "", "private key file to create (the public key goes to FILE.pub)");
  fs.text("comment", &comment, "", "comment of the public key line");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (!rest->empty() || out.empty()) return usage_error("keygen needs -out FILE");
  auto key = sshsim::generate(type);
  if (!key) return usage_error(key.error().message);
  if (auto s = sshsim::write_key_pair(key->get(), out, comment); !s) return usage_error(s.error().message);
  return 0;
}

// Our own listening socket, so that port 0 works and the port is known before accepting.
int listen_on(int port, int& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "keygen") return keygen(std::span(args).subspan(1));

  flags::FlagSet fs("vost-ssh-sim");
  sshsim::Settings settings;
  std::string host_key, host_key_type, algorithms, port_file;
  std::int64_t port = 0;
  fs.text("state", &settings.state, "", "state folder of the agent simulator");
  fs.text("authorized-keys", &settings.authorized_keys, "", "folder with the files vost-observe and vost-deploy");
  fs.text("agent", &settings.agent, sibling_agent(), "the agent simulator executable");
  fs.text("host-key", &host_key, "", "host private key (generated when absent)");
  fs.text("host-key-type", &host_key_type, "ed25519", "type of a generated host key");
  fs.text("host-key-algorithms", &algorithms, "", "offer the host key only with these algorithms");
  fs.integer("port", &port, 0, "port on 127.0.0.1 (0: any free port)");
  fs.text("port-file", &port_file, "", "file to write the port to");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (!rest->empty()) return usage_error("unexpected argument " + rest->front());
  if (settings.state.empty() || settings.authorized_keys.empty() || host_key.empty())
    return usage_error("-state, -authorized-keys and -host-key are required");
  if (port < 0 || port > 65535) return usage_error("-port must lie in 0..65535");
  for (auto* dir : {&settings.state, &settings.authorized_keys}) {
    auto info = files::examine(*dir);
    if (!info || !info->directory) return usage_error(*dir + " is not a directory");
  }
  if (::access(settings.agent.c_str(), X_OK) != 0) return usage_error("agent " + settings.agent + " is not executable");

  ssh_init();
  auto key = sshsim::load_private(host_key, host_key_type);
  if (!key) return usage_error(key.error().message);

  int bound = 0;
  int listener = listen_on(static_cast<int>(port), bound);
  if (listener < 0) return usage_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));

  ssh_bind bind = ssh_bind_new();
  bool no = false;
  int quiet = SSH_LOG_NOLOG;
  bool ok = bind && ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
            ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) == SSH_OK;
  if (ok) (void)key->release();  // the bind owns it now
  if (ok && !algorithms.empty())
    ok = ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, algorithms.c_str()) == SSH_OK;
  if (!ok) return usage_error(std::string("SSH server options refused: ") + (bind ? ssh_get_error(bind) : "no memory"));
  ssh_bind_set_fd(bind, listener);
  if (ssh_bind_listen(bind) != SSH_OK) return usage_error(std::string("cannot serve: ") + ssh_get_error(bind));

  // Connection processes are reaped by the kernel; each resets this for its own agent.
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  if (!port_file.empty()) {
    if (auto s = files::write_atomic(port_file, std::to_string(bound) + "\n", 0644); !s)
      return usage_error("write port file: " + s.error().message);
  }
  std::cout << bound << std::endl;

  pid_t parent = ::getpid();
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::cerr << "vost-ssh-sim: accept: " << std::strerror(errno) << "\n";
      return 1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGCHLD, SIG_DFL);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::close(listener);
      ssh_session session = ssh_new();
      if (!session || ssh_bind_accept_fd(bind, session, fd) != SSH_OK) ::_exit(1);
      int code = sshsim::serve(session, settings);
      ssh_free(session);
      ::_exit(code);
    }
    ::close(fd);
  }
}
