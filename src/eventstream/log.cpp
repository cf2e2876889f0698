#include "eventstream/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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

// The descriptor appends go through, kept open between appends of one process and shared
// by every copy of the Log.
struct Log::Handle {
  std::mutex mu;
  std::shared_ptr<files::Fd> fd;
  pid_t pid = 0;  // a descriptor inherited across fork shares its lock with the parent
  dev_t device = 0;
  ino_t inode = 0;
};

Log::Log(std::string path) : path_(std::move(path)), handle_(std::make_shared<Handle>()) {}

Result<std::optional<files::Info>> Log::examine() const {
  if (!files::is_clean_absolute(path_)) return fail("Vost event log path is invalid", ErrorKind::invalid);
  auto dir = files::examine(files::dir(path_));
  if (!dir || !dir->directory || (dir->perm & 077) != 0)
    return fail("Vost event log directory must be private", ErrorKind::invalid);
  auto file = files::examine(path_);
  if (!file) {
    if (file.error().is(ErrorKind::not_found)) return std::optional<files::Info>();
    return fail(file.error());
  }
  if (!file->regular || (file->perm & 077) != 0) return not_private();
  return std::optional<files::Info>(*file);
}

Status Log::Check() const {
  if (auto file = examine(); !file) return fail(file.error());
  return {};
}

Status Log::Append(const Event& event) const {
  auto file = examine();
  if (!file) return fail(file.error());
  if (auto s = Validate(event); !s) return s;
  auto line = EncodeLine(event);
  if (!line) return fail(line.error());
  line->push_back('\n');

  std::unique_lock hold(handle_->mu);
  Handle& h = *handle_;
  bool created = false;
  // The path may have been replaced since the descriptor was opened: follow it.
  if (!h.fd || h.pid != ::getpid() || !*file || (*file)->device != h.device || (*file)->inode != h.inode) {
    auto fd = open_log(path_, created);
    if (!fd) return fail(fd.error());
    h.fd = std::make_shared<files::Fd>(std::move(*fd));
    h.pid = ::getpid();
  }
  // The descriptor is what gets written, so it is what must be private and regular.
  auto opened = files::examine_fd(h.fd->get());
  if (!opened) return fail(opened.error());
  h.device = opened->device;
  h.inode = opened->inode;
  if (!opened->regular || (opened->perm & 077) != 0) return not_private();

  std::shared_ptr<files::Fd> fd = h.fd;
  if (auto s = lock_exclusive(fd->get(), path_); !s) return s;
  auto size = cut_torn_tail(fd->get(), path_);
  Status written = size ? write_all(fd->get(), *line, path_) : Status(fail(size.error()));
  // Take back a partial line at once; should that fail too, the next append cuts it.
  if (!written && size) (void)::ftruncate(fd->get(), *size);
  (void)::flock(fd->get(), LOCK_UN);
  hold.unlock();
  if (!written) return written;

  // The line is whole in the file: the next appender goes on while this one waits for
  // stable storage, and concurrent flushes can share one journal commit.
  if (::fsync(fd->get()) != 0) return fail("sync Vost event", files::errno_error("fsync", path_, errno));
  if (created) {
    if (auto s = files::sync_directory(files::dir(path_)); !s) return fail("sync Vost event", s.error());
  }
  return {};
}

void Emit(const Sink* sink, std::string_view what, std::string_view schema, std::string_view id,
          std::string_view correlation_id, Time occurred_at, const Payload& payload) {
  if (!sink) return;
  auto event = New(schema, id, correlation_id, occurred_at, payload);
  if (!event) return errorlog::Report(std::string(what) + " event not built", event.error());
  if (auto st = sink->Append(*event); !st) errorlog::Report(std::string(what) + " event not written", st.error());
}

}  // namespace vost::eventstream
