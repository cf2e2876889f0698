// Forge authorities: secret files, webhook signatures and the start-up check.
#include <fcntl.h>

#include "forge/service.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"

namespace vost::forge {
namespace {

// The whole secret file may hold up to 4096 bytes, but the secret left after trimming must fit in
// 2048; a build profile may reach 1 MiB.
constexpr std::size_t kMaxSecretFileBytes = 4096;
constexpr std::size_t kMaxSecretBytes = 2048;
constexpr std::size_t kMaxProfileBytes = 1048576;

// A private regular file (not a link) of 1 to max bytes, read whole through one descriptor
// so that what was examined is what is read.
Result<std::string> read_private(const std::string& path, std::size_t max) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
  // keeps a FIFO at that path from blocking the open itself.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(files::errno_error("open", path, errno));
  auto info = files::examine_fd(fd.get());
  if (!info) return fail(info.error());
  // Any group or other permission bit refuses the file, and the size bound is checked on the open
  // descriptor before a single byte is read.
  if (!info->regular || (info->perm & 077) != 0 || info->size < 1 || info->size > max)
    return fail("file is not a private bounded regular file", ErrorKind::invalid);
  auto bytes = files::read_fd_bounded(fd.get(), max);
  if (!bytes) return bytes;
  // The file can shrink between the examination and the read, so an empty read is refused just as
  // an empty file is.
  if (bytes->empty()) return fail("file is not a private bounded regular file", ErrorKind::invalid);
  return bytes;
}

bool secret_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::string> ReadSecret(const std::string& path) {
  if (!files::is_clean_absolute(path)) return fail("secret path is invalid", ErrorKind::invalid);
  auto bytes = read_private(path, kMaxSecretFileBytes);
  // The cause's message is dropped: only not_found survives as a kind, and every other failure
  // becomes invalid.
  if (!bytes) return fail("secret file is invalid", bytes.error().kind == ErrorKind::not_found ? ErrorKind::not_found
                                                                                              : ErrorKind::invalid);
  std::string_view s = *bytes;
  while (!s.empty() && secret_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && secret_space(s.back())) s.remove_suffix(1);
  // After trimming, any inner space, tab, line break or NUL refuses the secret, so what remains is
  // exactly one word.
  if (s.empty() || s.size() > kMaxSecretBytes || s.find_first_of(std::string_view("\0\r\n\t ", 5)) != s.npos)
    return fail("secret file is invalid", ErrorKind::invalid);
  return std::string(s);
}

bool VerifySignature(std::string_view secret, std::string_view signature, std::string_view body) {
  // The hex of a 32-byte HMAC-SHA256 is 64 characters; uppercase hex is refused rather than
  // folded. The comparison takes the same time wherever the strings differ.
  if (signature.size() != 64 || !encoding::is_lower_hex(signature)) return false;
  return crypto::constant_time_equal(crypto::to_hex(crypto::hmac_sha256(secret, body)), signature);
}

Status Service::Check() const {
  auto inv = c_.Inventory.Current();
  if (!inv) return fail("forge build authority is incomplete", ErrorKind::invalid);
  return Check(*inv);
}

Status Service::Check(const inventory::Inventory& inventory) const {
  for (const auto& source : inventory.package_sources) {
    // A source that names neither file is skipped, and one that names a webhook secret without a
    // token file refuses start-up. Each named file must read as a secret here.
    if (!source.forge_token_file && !source.webhook_secret_file) continue;
    if (!source.forge_token_file) return fail("forge build authority is incomplete", ErrorKind::invalid);
    if (auto token = ReadSecret(*source.forge_token_file); !token)
      return fail("forge repository authority is unavailable", ErrorKind::unavailable);
    if (source.webhook_secret_file)
      if (auto secret = ReadSecret(*source.webhook_secret_file); !secret)
        return fail("forge webhook authority is unavailable", ErrorKind::unavailable);
  }
  for (const auto& profile : inventory.build_profiles) {
    auto bytes = read_private(profile.path, kMaxProfileBytes);
    if (!bytes) return fail("forge build profile is unavailable", ErrorKind::unavailable);
    // The profile's bytes are read under the same private-file rules as secrets, and their digest
    // is compared as text with the inventory's.
    if (crypto::sha256_hex(*bytes) != profile.sha256)
      return fail("forge build profile digest does not match inventory", ErrorKind::invalid);
  }
  return {};
}

}  // namespace vost::forge
