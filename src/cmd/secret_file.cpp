/*
 * Validates and writes secret files: checkSecretPath admits only a clean absolute path whose
 * parent is a directory with no group or other permission bits, and the other two functions call
 * it first.
 */
#include "cmd/secret_file.hpp"

#include <cerrno>

#include "platform/files.hpp"

namespace vost::cmd {

Status checkSecretPath(const std::string& path) {
  if (!files::is_clean_absolute(path)) return fail("secret output must be a clean absolute path", ErrorKind::invalid);
  auto parent = files::examine(files::dir(path));
  // The mask 077 keeps group and other bits; a parent of mode 0700 passes, 0750 fails.
  if (!parent || !parent->directory || (parent->perm & 077) != 0)
    return fail("secret output parent must be a private real directory", ErrorKind::invalid);
  return {};
}

Status checkNewSecretPath(const std::string& path) {
  if (auto st = checkSecretPath(path); !st) return st;
  auto existing = files::examine(path);
  if (existing) return fail(files::errno_error("open", path, EEXIST));
  // Errors other than not_found are returned unchanged.
  if (!existing.error().is(ErrorKind::not_found)) return fail(existing.error());
  return {};
}

Status writeSecret(const std::string& path, std::string_view secret) {
  if (secret.size() < 32) return fail("secret output must be a clean absolute path", ErrorKind::invalid);
  if (auto st = checkSecretPath(path); !st) return st;
  std::string body(secret);
  body += '\n';
  return files::write_exclusive(path, body, 0600);
}

}  // namespace vost::cmd
