#include "eventstream/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errorlog.hpp"
#include "platform/files.hpp"

namespace vost::eventstream {

namespace {

std::unexpected<Error> not_private() {
  return fail("Vost event log must be private and regular", ErrorKind::invalid);
}

// Opens for appending without following a final link; creates the file 0600 when missing.
Result<files::Fd> open_log(const std::string& path, bool& created) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 4; ++attempt) {
    files::Fd fd(::open(path.c_str(), kFlags));
    if (fd) return fd;
    if (errno == ELOOP) return not_private();
    if (errno != ENOENT) return fail(files::errno_error("open", path, errno));
    fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd) {
      created = true;
      return fd;
    }
    if (errno == ELOOP) return not_private();
    if (errno != EEXIST) return fail(files::errno_error("open", path, errno));
    // Another appender created it in between: open what it made.
  }
  return fail(files::errno_error("open", path, EEXIST));
}

Status lock_exclusive(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(files::errno_error("lock", path, errno));
  }
  return {};
}

// Cuts an unterminated tail back to just after the last line feed. Runs under the lock, so
// the tail cannot be another appender's line in progress: it is what an append that failed
// part-way left behind, and that append already reported its failure. Gives the file's size.
Result<off_t> cut_torn_tail(int fd, const std::string& path) {
  auto info = files::examine_fd(fd);
  if (!info) return fail(info.error());
  auto size = static_cast<off_t>(info->size);
  if (size == 0) return size;
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return fail(files::errno_error("read", path, errno));
  if (last == '\n') return size;

  char buf[8192];
  off_t end = size - 1;
  off_t keep = 0;
  while (end > 0 && keep == 0) {
    off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    auto want = static_cast<std::size_t>(end - start);
    ssize_t n = ::pread(fd, buf, want, start);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(want)) return fail(files::errno_error("read", path, n < 0 ? errno : EIO));
    for (auto i = static_cast<off_t>(want); i > 0; --i) {
      if (buf[i - 1] == '\n') {
        keep = start + i;
        break;
      }
    }
    end = start;
  }
  if (::ftruncate(fd, keep) != 0) return fail(files::errno_error("truncate", path, errno));
  errorlog::Report("Vost event log: cut a torn last line",
                   Error{"removed " + std::to_string(size - keep) + " bytes after offset " + std::to_string(keep)});
  return keep;
}

Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(files::errno_error("write", path, errno));
    if (n == 0) return fail(files::errno_error("write", path, EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Log Log::ForDatabase(const std::string& database_path) {
  return Log(files::join(files::dir(database_path), kLogName));
}

Status Log::Check() const {
  if (!files::is_clean_absolute(path_)) return fail("Vost event log path is invalid", ErrorKind::invalid);
  auto dir = files::examine(files::dir(path_));
  if (!dir || !dir->directory || (dir->perm & 077) != 0)
    return fail("Vost event log directory must be private", ErrorKind::invalid);
  auto file = files::examine(path_);
  if (!file) {
    if (file.error().is(ErrorKind::not_found)) return {};
    return fail(file.error());
  }
  if (!file->regular || (file->perm & 077) != 0) return not_private();
  return {};
}

Status Log::Append(const Event& event) const {
  if (auto s = Check(); !s) return s;
  if (auto s = Validate(event); !s) return s;
  auto line = EncodeLine(event);
  if (!line) return fail(line.error());
  line->push_back('\n');

  bool created = false;
  auto fd = open_log(path_, created);
  if (!fd) return fail(fd.error());
  // The descriptor is what gets written, so it is what must be private and regular.
  auto opened = files::examine_fd(fd->get());
  if (!opened) return fail(opened.error());
  if (!opened->regular || (opened->perm & 077) != 0) return not_private();

  if (auto s = lock_exclusive(fd->get(), path_); !s) return s;
  auto size = cut_torn_tail(fd->get(), path_);
  if (!size) return fail(size.error());
  if (auto s = write_all(fd->get(), *line, path_); !s) {
    // Take back a partial line at once; should that fail too, the next append cuts it.
    (void)::ftruncate(fd->get(), *size);
    return s;
  }
  // The line is whole in the file: the next appender may go on while this one waits for
  // stable storage, and concurrent flushes can share one journal commit.
  (void)::flock(fd->get(), LOCK_UN);
  if (::fsync(fd->get()) != 0) return fail("sync Vost event", files::errno_error("fsync", path_, errno));
  if (created) {
    if (auto s = files::sync_directory(files::dir(path_)); !s) return fail("sync Vost event", s.error());
  }
  return {};
}

}  // namespace vost::eventstream
