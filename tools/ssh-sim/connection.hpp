#pragma once
// One accepted SSH connection of the host simulator, served to its end in this process.
#include <libssh/libssh.h>

#include <string>

namespace vost::sshsim {

struct Settings {
  std::string agent;            // the agent simulator executable
  std::string state;            // its state folder
  std::string authorized_keys;  // folder holding one authorized-keys file per user name
};

// Key exchange, public-key authentication of "vost-observe" or "vost-deploy", one session
// channel with one exec request, then the agent runs with the command in
// SSH_ORIGINAL_COMMAND while its stdin, stdout and stderr are relayed. Returns the
// process exit code for the connection's process.
int serve(ssh_session session, const Settings& settings);

}  // namespace vost::sshsim
