#pragma once
// Keys of the SSH host simulator: its host key, the identities it generates for the
// console, and the per-user authorized keys it checks logins against.
#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "platform/error.hpp"

namespace vost::sshsim {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// "ed25519", "ecdsa" (P-256) or "rsa" (2048 bits).
Result<Key> generate(const std::string& type);

// Writes the private key to path (created exclusively, 0600) and "TYPE BASE64 COMMENT"
// to path + ".pub" (0644).
Status write_key_pair(const ssh_key key, const std::string& path, const std::string& comment);

// Loads an unencrypted private key; when create_type is set and the file is absent, a new
// key of that type is generated and written first.
Result<Key> load_private(const std::string& path, const std::string& create_type);

// "TYPE BASE64" of a key's public half, as known-hosts and authorized-keys lines hold it.
Result<std::string> public_line(const ssh_key key);

// True when the public key appears in the authorized-keys file (OpenSSH lines
// "TYPE BASE64 [COMMENT]", blank lines and "#" comments skipped). A missing file allows nothing.
bool authorized(const std::string& file, const ssh_key key);

}  // namespace vost::sshsim
