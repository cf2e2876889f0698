/*
 * Implements lexical path handling and POSIX file access on top of one routine: clean reduces a
 * path segment by segment, and dir, join, absolute and is_clean_absolute all pass their results
 * through it. Reads go through read_fd_bounded, which caps the size. read_private adds an lstat, a
 * no-follow open and an fstat that must agree on device and inode. Writes funnel through
 * write_exclusive, which removes its file on failure, and write_atomic builds on it with a
 * temporary name and a rename.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/clock.hpp"
#include "platform/encoding.hpp"

namespace vost::files {

// Splits on '/', drops empty and "." segments, and lets ".." remove the previous real segment. A
// rooted path discards ".." at the top, while a relative one keeps it: "/../a" gives "/a", and
// "a/../../b" pops "a", keeps one ".." and gives "../b".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // An empty relative result, as from "a/..", becomes ".".
  return out.empty() ? "." : out;
}

bool is_clean_absolute(std::string_view path) {
  // Exact equality with the clean form rejects "//", ".", ".." and a trailing slash, as in "/a/";
  // "/" alone passes.
  return !path.empty() && path.front() == '/' && clean(path) == path;
}

bool is_clean_absolute_text(std::string_view path) {
  // The explicit length 4 keeps the NUL in the set; the literal on its own would end at it.
  return is_clean_absolute(path) && path.find_first_of(std::string_view("\0\r\n\t", 4)) == std::string_view::npos;
}

std::string dir(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // Keeping the slash lets "/a" reduce to "/" instead of an empty string; "/a/b" gives "/a/" and
  // then "/a".
  return clean(path.substr(0, pos + 1));
}

std::string base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string join(std::string_view d, std::string_view name) {
  std::string s(d);
  s += '/';
  s += name;
  // Cleaning afterwards absorbs doubled slashes at the seam and resolves ".." in name against d.
  return clean(s);
}

std::string absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, the path is taken relative to "/" instead.
  return clean(join(ec ? "/" : cwd.string(), path));
}

Error errno_error(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  // read_private depends on this mapping to tell a missing file from other lstat failures.
  return Error{std::move(m), err == ENOENT ? ErrorKind::not_found : ErrorKind::other};
}

namespace {
Info from_stat(const struct stat& st) {
  Info i;
  i.regular = S_ISREG(st.st_mode);
  i.directory = S_ISDIR(st.st_mode);
  i.symlink = S_ISLNK(st.st_mode);
  // 07777 keeps the set-user-ID, set-group-ID and sticky bits along with the rwx bits.
  i.perm = st.st_mode & 07777;
  i.size = static_cast<std::uint64_t>(st.st_size);
  i.device = st.st_dev;
  i.inode = st.st_ino;
  return i;
}
}  // namespace

Result<Info> examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_error("lstat", path, errno));
  return from_stat(st);
}

Result<Info> examine_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("fstat", "descriptor", errno));
  return from_stat(st);
}

Result<std::string> read_fd_bounded(int fd, std::size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time and retries on EINTR. The limit is checked after each append, so a
    // file of exactly max bytes succeeds, and an oversize one is caught with at most one extra
    // piece buffered.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read", "descriptor", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max) return fail("file exceeds limit", ErrorKind::too_large);
  }
  return out;
}

Result<std::string> read_bounded(const std::string& path, std::size_t max) {
  // O_NOFOLLOW makes a final symbolic link fail the open instead of reading its target.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(errno_error("open", path, errno));
  return read_fd_bounded(fd.get(), max);
}

Result<std::string> read_private(const std::string& path, std::size_t max) {
  const auto refused = [] { return fail("file is not private, regular and bounded", ErrorKind::invalid); };
  const auto acceptable = [max](const Info& i) {
    return i.regular && !i.symlink && (i.perm & 077) == 0 && i.size <= max;
  };
  auto info = examine(path);
  // A missing file gets the same refusal as an unacceptable one, while other lstat errors pass
  // through.
  if (!info) return info.error().is(ErrorKind::not_found) ? refused() : fail(info.error());
  if (!acceptable(*info)) return refused();
  // Examined again through the descriptor read, so a file swapped in between is refused.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // ELOOP means a link now stands at path, and ENOENT means the file vanished after the lstat.
    // O_NONBLOCK keeps a FIFO put there from blocking the open, and the fstat check then rejects
    // it.
    if (errno == ELOOP || errno == ENOENT) return refused();
    return fail(errno_error("open", path, errno));
  }
  auto opened = examine_fd(fd.get());
  if (!opened) return fail(opened.error());
  // Matching device and inode shows the opened file is the one lstat accepted.
  if (!acceptable(*opened) || opened->device != info->device || opened->inode != info->inode) return refused();
  auto content = read_fd_bounded(fd.get(), max);
  if (!content && content.error().is(ErrorKind::too_large)) return refused();  // grew past the bound meanwhile
  return content;
}

namespace {
Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Status sync_directory(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_error("open", path, errno));
  if (::fsync(fd.get()) != 0) return fail(errno_error("sync", path, errno));
  return {};
}

Status write_exclusive(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL fails on an existing path, so undo only ever deletes a file this call created.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(errno_error("open", path, errno));
  auto undo = [&](Error e) -> Status {
    fd.reset();
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  // The mode passed to open is reduced by the umask, so fchmod sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) return undo(errno_error("chmod", path, errno));
  if (auto w = write_all(fd.get(), data, path); !w) return undo(w.error());
  if (::fsync(fd.get()) != 0) return undo(errno_error("sync", path, errno));
  // Closing explicitly surfaces close errors; after release, undo's reset has nothing to close.
  if (::close(fd.release()) != 0) return undo(errno_error("close", path, errno));
  // Syncing the parent makes the new directory entry durable, not only the data.
  if (auto s = sync_directory(dir(path)); !s) return undo(s.error());
  return {};
}

Status write_atomic(const std::string& path, std::string_view data, mode_t mode) {
  auto suffix = random_token(Random(system_random), 9);
  if (!suffix) return fail(suffix.error());
  std::string tmp = path + ".tmp-" + *suffix;
  if (auto w = write_exclusive(tmp, data, mode); !w) return w;
  // The temporary is a sibling in the same directory, so rename replaces path in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_error("rename", path, err));
  }
  // Syncs again so the rename itself is durable.
  return sync_directory(dir(path));
}

Fd::~Fd() { reset(); }

Fd& Fd::operator=(Fd&& o) noexcept {
  // The self check stops reset from closing the descriptor it would keep.
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  // A negative value means empty, so reset() with no argument only closes.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vost::files
