// The registry token file.
#include <fcntl.h>

#include <algorithm>

#include "packages/client.hpp"
#include "platform/files.hpp"

namespace vost::packages {

namespace {

constexpr std::size_t kFileLimit = 4096;
constexpr std::size_t kSecretLimit = 2048;

bool private_bounded(const files::Info& info) {
  return info.regular && !info.symlink && (info.perm & 077) == 0 && info.size <= kFileLimit;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> ReadSecret(const std::string& path) {
  if (!files::is_clean_absolute(path)) return fail("secret path must be clean and absolute", ErrorKind::invalid);
  const auto refused = [] { return fail("secret must be a private bounded regular file", ErrorKind::invalid); };
  auto info = files::examine(path);
  if (!info) {
    if (info.error().is(ErrorKind::not_found)) return refused();
    return fail(info.error());
  }
  if (!private_bounded(*info)) return refused();
  // Checked again on the descriptor read, so a file swapped after the examination is refused.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP || errno == ENOENT) return refused();
    return fail(files::errno_error("open", path, errno));
  }
  auto opened = files::examine_fd(fd.get());
  if (!opened) return fail(opened.error());
  if (!private_bounded(*opened) || opened->device != info->device || opened->inode != info->inode) return refused();
  auto content = files::read_fd_bounded(fd.get(), kFileLimit);
  if (!content) {
    if (content.error().is(ErrorKind::invalid)) return refused();  // grew past the bound meanwhile
    return fail(content.error());
  }
  std::string_view secret = trim(*content);
  const bool clean = std::none_of(secret.begin(), secret.end(), [](char c) {
    return c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == ' ';
  });
  if (secret.empty() || secret.size() > kSecretLimit || !clean) return fail("secret file is invalid", ErrorKind::invalid);
  return std::string(secret);
}

}  // namespace vost::packages
