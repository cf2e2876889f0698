#pragma once
// SSH endpoints and the checks every command passes before a connection is made.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::sshclient {

// One login on a managed host: "user@host", the port, the file pinning the host key and
// the private key that authenticates the user.
struct Endpoint {
  std::string target;
  std::int64_t port = 0;
  std::string known_hosts;
  std::string identity;
};

struct Address {
  std::string user;
  std::string host;
};

enum class ClientFile { public_file, private_file };

inline constexpr std::size_t max_identity_bytes = 64 * 1024;
inline constexpr std::size_t max_known_hosts_bytes = 1024 * 1024;

// "^[A-Za-z0-9][A-Za-z0-9_.-]*@[A-Za-z0-9][A-Za-z0-9.-]*$"
bool is_endpoint_target(std::string_view target);
// "^[A-Za-z0-9][A-Za-z0-9.-]{0,127}$"
bool is_command_word(std::string_view word);

// A key or known-hosts file the console reads: clean absolute path, a parent directory
// and a file that nobody but the owner can change, private files closed to everyone else,
// and bounded sizes.
Status safe_client_file(const std::string& path, ClientFile kind);

// Target pattern and port range, then both files; gives the user and host name.
Result<Address> check_endpoint(const Endpoint& endpoint);

}  // namespace vost::sshclient
