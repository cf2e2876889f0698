/*
 * Collects the folders and key files the console depends on and refuses to serve if another local
 * user could own or swap them. ownedPaths gathers the paths from the configuration and the
 * inventory. checkOwnership checks the roots before the secrets, skips empty or missing entries,
 * and stops at the first failure with a forbidden error.
 */
#include "cmd/ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"

namespace vost::cmd {

namespace {

Status refuse(const std::string& what) { return fail(what, ErrorKind::forbidden); }

// lstat; false with errno set when it fails.
bool look(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Every folder above path must be changeable only by root or the console's user (or be
// sticky, where others cannot rename what is not theirs); else the path can be swapped.
Status check_ancestors(const std::string& path, uid_t me) {
  std::string dir = files::dir(path);
  for (;;) {
    struct stat st {};
    // stat follows links, so each ancestor checked is the folder a link resolves to.
    if (::stat(dir.c_str(), &st) != 0) return refuse("cannot examine " + dir + ": " + std::strerror(errno));
    if (st.st_uid != 0 && st.st_uid != me)
      return refuse(path + " lies in " + dir + ", which belongs to another user");
    // Mode 022 means writable by group or others. A sticky 1777 folder such as /tmp passes; a 0775
    // folder fails.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
      return refuse(path + " lies in " + dir + ", which other users can write");
    if (dir == "/" || dir.empty()) return {};
    std::string up = files::dir(dir);
    // Stops when files::dir yields no new parent, so the walk ends even on a relative path that
    // never reaches "/".
    if (up == dir) return {};
    dir = std::move(up);
  }
}

}  // namespace

Owned ownedPaths(const config::Config& config, const inventory::Inventory& inventory) {
  Owned o;
  // The database's containing folder is checked, not the database file itself.
  o.Roots = {files::dir(config.database), config.candidate_root, config.onboarding_root};
  if (config.farwatch) o.Secrets.push_back(config.farwatch->credential_file);
  for (const auto& s : inventory.package_sources) {
    o.Secrets.push_back(s.token_file);
    if (s.forge_token_file) o.Secrets.push_back(*s.forge_token_file);
    if (s.webhook_secret_file) o.Secrets.push_back(*s.webhook_secret_file);
  }
  for (const auto& h : inventory.hosts) {
    o.Secrets.push_back(h.observe.identity);
    o.Secrets.push_back(h.deploy.identity);
  }
  return o;
}

Status checkOwnership(const Owned& owned) {
  const uid_t me = ::geteuid();
  for (const auto& root : owned.Roots) {
    struct stat st {};
    // The first lstat only skips a missing root. The second repeats the call so any other errno is
    // reported. Because lstat does not follow links, a root that is a symlink fails the folder
    // test.
    if (root.empty() || (!look(root, st) && errno == ENOENT)) continue;
    if (!look(root, st)) return refuse("cannot examine storage root " + root + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse("storage root " + root + " is not a folder");
    if (st.st_uid != me) return refuse("storage root " + root + " does not belong to the console's user");
    // The ancestors are checked only after the root itself passes.
    if (auto ok = check_ancestors(root, me); !ok) return ok;
  }
  for (const auto& secret : owned.Secrets) {
    struct stat st {};
    if (secret.empty() || (!look(secret, st) && errno == ENOENT)) continue;
    if (!look(secret, st)) return refuse("cannot examine key file " + secret + ": " + std::strerror(errno));
    // Key files are checked for owner only, not for mode or file type.
    if (st.st_uid != me) return refuse("key file " + secret + " does not belong to the console's user");
  }
  return {};
}

}  // namespace vost::cmd
