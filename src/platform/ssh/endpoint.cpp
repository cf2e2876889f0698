/*
 * Validates SSH endpoint settings before any connection is made. The user@host target and command
 * words are checked against fixed character sets, and the known-hosts and identity files against
 * path, permission and size rules. check_endpoint combines these checks and then splits the target
 * at its '@'.
 */
#include "platform/ssh/endpoint.hpp"

#include "platform/files.hpp"

namespace vost::sshclient {

namespace {
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// First character alphanumeric, the rest alphanumeric or one of extra.
bool word_of(std::string_view s, std::string_view extra) {
  if (s.empty() || !alnum(s.front())) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}
}  // namespace

bool is_endpoint_target(std::string_view target) {
  auto at = target.find('@');
  if (at == std::string_view::npos) return false;
  // Splits at the first '@', so a second '@' ends up in the host part and fails its character set:
  // "a@b@c" is rejected. Underscore is allowed in the user part but not in the host part.
  return word_of(target.substr(0, at), "_.-") && word_of(target.substr(at + 1), ".-");
}

bool is_command_word(std::string_view word) { return word.size() <= 128 && word_of(word, ".-"); }

Status safe_client_file(const std::string& path, ClientFile kind) {
  if (!files::is_clean_absolute_text(path)) return fail("path must be clean and absolute", ErrorKind::invalid);
  auto parent = files::examine(files::dir(path));
  // Mask 022 is write permission for group or others. A parent that cannot be examined gets this
  // same message, while a file that cannot be examined passes its own error through.
  if (!parent || !parent->directory || parent->symlink || (parent->perm & 022) != 0)
    return fail("parent must be a real directory not writable by group or others", ErrorKind::invalid);
  auto info = files::examine(path);
  if (!info) return fail(info.error());
  if (!info->regular || info->symlink || (info->perm & 022) != 0)
    return fail("must be a regular non-writable-by-others file", ErrorKind::invalid);
  bool is_private = kind == ClientFile::private_file;
  // Beyond the 022 rule, a private file may grant group or others no permission of any kind (mask
  // 077).
  if (is_private && (info->perm & 077) != 0)
    return fail("must not be accessible by group or others", ErrorKind::invalid);
  if (info->size > (is_private ? max_identity_bytes : max_known_hosts_bytes))
    return fail("file exceeds its bounded size", ErrorKind::invalid);
  return {};
}

Result<Address> check_endpoint(const Endpoint& endpoint) {
  if (!is_endpoint_target(endpoint.target) || endpoint.port < 1 || endpoint.port > 65535)
    return fail("SSH endpoint is invalid", ErrorKind::invalid);
  if (auto s = safe_client_file(endpoint.known_hosts, ClientFile::public_file); !s)
    return fail("known-hosts file", s.error());
  if (auto s = safe_client_file(endpoint.identity, ClientFile::private_file); !s)
    return fail("identity file", s.error());
  auto at = endpoint.target.find('@');
  // Both checks above passed, so at is a real position: "ops@db-1.lan" gives user "ops" and host
  // "db-1.lan".
  return Address{endpoint.target.substr(0, at), endpoint.target.substr(at + 1)};
}

}  // namespace vost::sshclient
