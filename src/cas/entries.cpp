// Safe files of the blob store: layout, checks, hashing, exclusive temporaries and commits.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "cas/internal.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"

namespace vost::cas {

// Delegates entirely to encoding::is_digest; prune uses it on shard entry names and on the
// 64-character digest inside partial upload names.
bool IsDigest(std::string_view digest) { return encoding::is_digest(digest); }

// Accepts 2 to 128 characters: a lowercase letter first, then lowercase letters, digits or
// hyphens. For example "up-7" passes, while "7up" and "a" fail.
bool IsAttempt(std::string_view attempt) {
  if (attempt.size() < 2 || attempt.size() > 128) return false;
  if (attempt[0] < 'a' || attempt[0] > 'z') return false;
  for (char c : attempt.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace detail {

std::string digests_dir(const std::string& root) { return root + "/sha256"; }
// Shards by the first two characters of the digest: a digest starting "ab" under root "/r" lands
// in "/r/sha256/ab", and its blob at "/r/sha256/ab/<digest>".
std::string shard_dir(const std::string& root, std::string_view digest) {
  return digests_dir(root) + "/" + std::string(digest.substr(0, 2));
}
std::string blob_path(const std::string& root, std::string_view digest) {
  return shard_dir(root, digest) + "/" + std::string(digest);
}
std::string imports_dir(const std::string& root) { return root + "/imports"; }
std::string uploads_dir(const std::string& root) { return root + "/uploads"; }
// Builds "<root>/uploads/<attempt>-<digest>.part", so root "/r" and attempt "up-1" give
// "/r/uploads/up-1-<digest>.part". Prune splits such a name by counting the digest and suffix from
// the end, since attempts may themselves contain hyphens.
std::string partial_path(const std::string& root, std::string_view attempt, std::string_view digest) {
  std::string p = uploads_dir(root) + "/";
  p += attempt;
  p += '-';
  p += digest;
  p += kPartialSuffix;
  return p;
}

bool valid_size(std::int64_t size) { return size >= 1 && size <= kMaxBlobSize; }
// Masking with 077 rejects any group or other bit, so mode 0700 passes and 0750 fails; a symbolic
// link reported by lstat fails both type tests.
bool safe_dir(const struct stat& st) { return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0; }
bool safe_file(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0; }
// Keeps nanosecond precision, so two touches within one second still compare in order against a
// prune cutoff.
Time mtime(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Result<struct stat> stat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(files::errno_error("lstat", path, errno));
  return st;
}

Result<struct stat> stat_fd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(files::errno_error("fstat", path, errno));
  return st;
}

// Device and inode must both match. The path is taken with lstat, so a link now standing at the
// path is not the same file, and any failing stat gives false.
bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Retries mkdir when a signal interrupts it. EEXIST is accepted because the directory may exist
// already, but the path is then checked with lstat, so an existing link, file or group-accessible
// directory is refused.
Status secure_mkdir(const std::string& path) {
  int rc;
  do rc = ::mkdir(path.c_str(), 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EEXIST) return fail(files::errno_error("mkdir", path, errno));
  auto st = stat_path(path);
  // Any stat failure is reported as unsafe rather than as the stat error itself.
  if (!st || !safe_dir(*st)) return refuse("CAS directory " + path + " is unsafe");
  // A new directory entry is durable only once its parent is synced.
  if (rc == 0) return files::sync_directory(files::dir(path));
  return {};
}

Status make_shard(const std::string& root, std::string_view digest) {
  // The parent comes first, since the shard directory can only be made inside an existing sha256
  // directory.
  if (auto s = secure_mkdir(digests_dir(root)); !s) return s;
  return secure_mkdir(shard_dir(root, digest));
}

Result<files::Fd> open_entry(const std::string& path, int flags) {
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO at the
  // path from stalling the open; the mode matters only when flags include O_CREAT.
  files::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return fail(files::errno_error("open", path, errno));
  return fd;
}

// Returns true once the lock is held, and false only when LOCK_NB was asked and the lock is held
// elsewhere; any other failure is an error.
Result<bool> lock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && (operation & LOCK_NB)) return false;
    return fail(files::errno_error("flock", "descriptor", errno));
  }
}

// Reads from offset 0 until end of file rather than for size bytes, so a file that grew or shrank
// is refused: with size 10, reading 12 bytes fails inside the loop and reading only 8 fails after
// it.
Result<std::string> hash_fd(int fd, std::int64_t size) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Buffer buf = buffer();
  crypto::Sha256 hash;
  std::int64_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.get(), kBufferSize, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errno_error("read", "blob", errno));
    }
    if (n == 0) break;
    offset += n;
    if (offset > size) return refuse(kNotPrivateBounded);  // grew while read
    hash.update(buf.get(), static_cast<std::size_t>(n));
  }
  if (offset != size) return refuse(kNotPrivateBounded);
  return hash.finish_hex();
}

namespace {
// The entry at path opened, when it is a safe file of a valid size (equal to size when given);
// its content unread.
Result<Verified> open_bounded(const std::string& path, std::string_view digest, std::optional<std::int64_t> size) {
  // Any open failure other than absence, such as ELOOP from a link, becomes the refusal, so
  // callers can tell an absent blob from a bad one.
  auto fd = open_entry(path, O_RDONLY);
  if (!fd) {
    if (fd.error().is(ErrorKind::not_found)) return fail(fd.error());
    return refuse(kNotPrivateBounded);  // a link (ELOOP) or anything else that will not open
  }
  auto st = stat_fd(fd->get(), path);
  if (!st) return fail(st.error());
  const std::int64_t n = st->st_size;
  // Type, mode and size come from fstat on the opened descriptor, so they describe the file that
  // will be read even if the path changes afterwards.
  if (!safe_file(*st) || !valid_size(n) || (size && *size != n)) return refuse(kNotPrivateBounded);
  return Verified{std::move(*fd), Blob{std::string(digest), n, path}};
}
}  // namespace

// Hashes through the same descriptor that open_bounded checked, so the bytes hashed belong to the
// file whose type and size passed; the descriptor stays open for the caller to read.
Result<Verified> verify(const std::string& path, std::string_view digest, std::optional<std::int64_t> size) {
  auto v = open_bounded(path, digest, size);
  if (!v) return v;
  auto hex = hash_fd(v->Fd.get(), v->Blob.Size);
  if (!hex) return fail(hex.error());
  if (*hex != digest) return refuse("CAS entry digest does not match its path");
  return v;
}

Status refresh(int fd, const std::string& path) {
  // Prune removes a blob only under an exclusive lock and after checking its time, so a
  // refresh made under the shared lock is either seen by it or follows its removal.
  if (auto l = lock(fd, LOCK_SH); !l) return fail(l.error());
  Status out;
  // A null times argument sets access and modification time to now. The following same_file check
  // catches a blob unlinked by prune after it was opened, and reports it as ENOENT.
  if (::futimens(fd, nullptr) != 0) out = fail(files::errno_error("touch", path, errno));
  else if (!same_file(fd, path)) out = fail(files::errno_error("open", path, ENOENT));
  ::flock(fd, LOCK_UN);
  return out;
}

// Hashes the whole blob before touching it, so a damaged entry is refused and never refreshed.
Result<Blob> reuse(const std::string& path, std::string_view digest, std::optional<std::int64_t> size) {
  auto v = verify(path, digest, size);
  if (!v) return fail(v.error());
  if (auto s = refresh(v->Fd.get(), path); !s) return fail(s.error());
  return std::move(v->Blob);
}

// Checks only type, mode and size before refreshing, so its cost does not grow with the blob;
// content checks are left to verify.
Result<Blob> present(const std::string& path, std::string_view digest, std::optional<std::int64_t> size) {
  auto v = open_bounded(path, digest, size);
  if (!v) return fail(v.error());
  if (auto s = refresh(v->Fd.get(), path); !s) return fail(s.error());
  return std::move(v->Blob);
}

namespace {
// rename without replacing; link and unlink where the file system lacks the flag.
int rename_noreplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of replacing. Only EINVAL or ENOSYS, meaning the
  // flag is unsupported, lead to the link fallback.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link also fails with EEXIST when the target exists, so the fallback never replaces either;
  // once the link succeeds the result of unlinking the source is ignored.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}
}  // namespace

Result<Blob> commit(const std::string& from, const std::string& root, std::string_view digest, std::int64_t size) {
  const std::string to = blob_path(root, digest);
  // A blob pruned between our check and the rename leaves room for another try.
  for (int tries = 0; tries < 4; ++tries) {
    // On success the shard directory is synced, so the new name survives a crash before the blob
    // is reported stored.
    if (rename_noreplace(from, to) == 0) {
      if (auto s = files::sync_directory(shard_dir(root, digest)); !s) return fail(s.error());
      return Blob{std::string(digest), size, to};
    }
    // errno is saved at once because reuse below makes further system calls.
    int err = errno;
    if (err != EEXIST) return fail(files::errno_error("rename", to, err));
    // The existing blob is verified against the declared size and digest. A valid one wins and
    // from is unlinked; an absent one (pruned meanwhile) loops for another rename, and four such
    // rounds end in EEXIST.
    auto existing = reuse(to, digest, size);
    if (existing) {
      ::unlink(from.c_str());
      return existing;
    }
    if (!existing.error().is(ErrorKind::not_found)) return fail(existing.error());
  }
  return fail(files::errno_error("rename", to, EEXIST));
}

// Loops because one read may return fewer bytes than asked; a count below n means the input ended,
// and callers decide whether that is an error.
Result<std::size_t> read_full(Reader& reader, char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = reader.read(dst + got, n - got);
    if (!r) return fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// A failed read also returns false, so an error after the declared bytes reads the same as
// trailing data.
bool at_end(Reader& reader) {
  char extra;
  auto r = reader.read(&extra, 1);
  return r && *r == 0;
}

// Each partial write advances data and shrinks n, so an interrupted or short write resumes where
// it stopped without writing anything twice.
Status write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(files::errno_error("write", "blob", errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

void start_writeback(int fd, std::int64_t offset, std::int64_t length) {
  // Only a hint: whatever it cannot start, the fsync that commits the file still does.
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

// A random 12-character suffix with O_EXCL makes the name new; a collision (EEXIST) draws another,
// up to four times, after which it fails with EEXIST.
Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix) {
  for (int tries = 0; tries < 4; ++tries) {
    auto suffix = random_token(Random(system_random), 12);
    if (!suffix) return fail(suffix.error());
    std::string path = dir + "/" + std::string(prefix) + *suffix;
    files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail(files::errno_error("open", path, errno));
    }
    TempFile t(std::move(fd), std::move(path));
    // fchmod sets exactly 0600 whatever the process umask removed from the mode given at creation.
    if (::fchmod(t.fd(), 0600) != 0) return fail(files::errno_error("chmod", t.path(), errno));
    return t;
  }
  return fail(files::errno_error("open", dir, EEXIST));
}

TempFile::~TempFile() {
  // The descriptor closes first; an empty path, after keep or a move, leaves the file on disk.
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::persist() {
  // fsync runs before close, so the content is on disk before commit gives it its final name.
  // release hands the descriptor to close so fd_ will not close it again, while the path stays, so
  // the destructor still unlinks unless keep is called.
  if (::fsync(fd_.get()) != 0) return fail(files::errno_error("sync", path_, errno));
  if (::close(fd_.release()) != 0) return fail(files::errno_error("close", path_, errno));
  return {};
}

}  // namespace detail
}  // namespace vost::cas
