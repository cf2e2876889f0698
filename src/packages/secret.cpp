// The registry token file.
#include <fcntl.h>

#include <algorithm>

#include "packages/client.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vost::packages {

namespace {

constexpr std::size_t kFileLimit = 4096;
constexpr std::size_t kSecretLimit = 2048;

bool private_bounded(const files::Info& info) {
  return info.regular && !info.symlink && (info.perm & 077) == 0 && info.size <= kFileLimit;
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
  std::string_view secret = text::trim_space(*content);
  const bool clean = std::none_of(secret.begin(), secret.end(), [](char c) {
    return c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == ' ';
  });
  if (secret.empty() || secret.size() > kSecretLimit || !clean) return fail("secret file is invalid", ErrorKind::invalid);
  return std::string(secret);
}

}  // namespace vost::packages
