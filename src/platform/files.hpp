#pragma once
// POSIX file helpers: lexical path checks, link-free examination, private exclusive writes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::files {

// Lexical clean form of a slash-separated path ("a//b/./c/.." -> "a/b").
std::string clean(std::string_view path);
// Non-empty, begins with "/" and equals its clean form.
bool is_clean_absolute(std::string_view path);
// As is_clean_absolute, and free of NUL, CR, LF and tab.
bool is_clean_absolute_text(std::string_view path);

std::string dir(std::string_view path);   // "/a/b" -> "/a"; "/a" -> "/"
std::string base(std::string_view path);  // "/a/b" -> "b"
std::string join(std::string_view dir, std::string_view name);
// The clean absolute form of path, relative paths taken from the working directory.
std::string absolute(std::string_view path);

struct Info {
  bool regular = false;
  bool directory = false;
  bool symlink = false;
  mode_t perm = 0;  // permission bits only (07777)
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Examines the path itself without following a final symbolic link.
// A missing file is ErrorKind::not_found with "lstat <path>: <reason>".
Result<Info> examine(const std::string& path);
Result<Info> examine_fd(int fd);

// Reads at most max bytes; more than max is an error of kind too_large ("file exceeds limit").
Result<std::string> read_bounded(const std::string& path, std::size_t max);
Result<std::string> read_fd_bounded(int fd, std::size_t max);
// Reads a private file (a secret): examined without following a final link, opened without
// following it and examined again, it must be the same regular file, grant nothing to group
// or others and hold at most max bytes. Otherwise (a missing file too): ErrorKind::invalid.
Result<std::string> read_private(const std::string& path, std::size_t max);

// Creates path exclusively (never following links) with the given mode, writes data,
// flushes it to stable storage and syncs the directory. On any failure the file is removed.
Status write_exclusive(const std::string& path, std::string_view data, mode_t mode = 0600);
// Writes to a temporary sibling, fsyncs, renames over path and syncs the directory.
Status write_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);
Status sync_directory(const std::string& path);

// Owning file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "<op> <path>: <strerror(errno)>", not_found for ENOENT.
Error errno_error(std::string_view op, std::string_view path, int err);

}  // namespace vost::files
