// Resumable uploads: one partial file per (attempt, digest), its length the committed offset,
// serialised by an exclusive lock for chunks and a shared one for position queries.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "cas/internal.hpp"
#include "platform/errorlog.hpp"

namespace vost::cas {

using namespace detail;

namespace {

constexpr std::string_view kOffsetMismatch = "CAS upload offset does not match committed bytes";
constexpr std::string_view kPartialInvalid = "CAS partial upload is invalid";

// The running hash of each partial upload this process is receiving, so that the last chunk
// needs no re-read of up to 512 MiB. Memory only: a hash counts only for the very file it was
// taken over (device, inode, length and modification time as the last chunk left them); after
// a restart, or anything else touching the file, the bytes are hashed from the disk instead.
class RunningHashes {
 public:
  // The hash of exactly the partial's bytes, when this process wrote them all.
  std::optional<crypto::Sha256> take(const std::string& path, const struct stat& st) {
    std::lock_guard lock(mu_);
    auto it = hashes_.find(path);
    if (it == hashes_.end()) return std::nullopt;
    auto entry = std::move(it->second);
    hashes_.erase(it);
    if (!entry.same(st)) return std::nullopt;
    return std::move(entry.hash);
  }
  void keep(const std::string& path, const struct stat& st, crypto::Sha256 hash) {
    std::lock_guard lock(mu_);
    // Abandoned uploads must not pile up: past the bound, the oldest goes.
    if (hashes_.size() >= kMaxKept && !hashes_.contains(path)) {
      auto oldest = std::min_element(hashes_.begin(), hashes_.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      hashes_.erase(oldest);
    }
    hashes_.insert_or_assign(path, Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, ++order_, std::move(hash)});
  }

 private:
  static constexpr std::size_t kMaxKept = 256;
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    std::uint64_t order;
    crypto::Sha256 hash;
    bool same(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
             mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  std::mutex mu_;
  std::map<std::string, Entry> hashes_;
  std::uint64_t order_ = 0;
};

RunningHashes& running_hashes() {
  static RunningHashes hashes;
  return hashes;
}

// Opens and locks the partial file. A file renamed into place or removed while we waited
// for its lock is not ours any more: open whatever the path names now.
Result<files::Fd> lock_partial(const std::string& path, int flags, int operation) {
  for (int tries = 0; tries < 8; ++tries) {
    auto fd = open_entry(path, flags);
    if (!fd) return fail(fd.error());
    if (auto l = lock(fd->get(), operation); !l) return fail(l.error());
    if (same_file(fd->get(), path)) return fd;
  }
  return refuse(kPartialInvalid);
}

// The partial file holds every byte: check them and move the file into place. Called with
// the exclusive lock held. running is the hash of the bytes as they were received, if known.
Result<Appended> finish(const std::string& root, const Upload& u, const std::string& partial, int fd,
                        std::int64_t& committed, std::optional<crypto::Sha256> running = std::nullopt) {
  auto hex = running ? Result<std::string>(running->finish_hex()) : hash_fd(fd, u.Size);
  if (!hex) return fail(hex.error());
  if (*hex != u.Digest) {
    // The bytes are wrong somewhere, and nobody can tell where: start over.
    ::unlink(partial.c_str());
    committed = 0;
    return refuse("CAS completed upload digest does not match", ErrorKind::invalid);
  }
  if (auto s = make_shard(root, u.Digest); !s) return fail(s.error());
  auto existing = reuse(blob_path(root, u.Digest), u.Digest, u.Size);
  if (existing) {
    ::unlink(partial.c_str());
    return Appended{u.Size, true, std::move(*existing)};
  }
  if (!existing.error().is(ErrorKind::not_found)) return fail(existing.error());
  auto stored = commit(partial, root, u.Digest, u.Size);
  if (!stored) return fail(stored.error());
  return Appended{u.Size, true, std::move(*stored)};
}

// Cuts a failed chunk off again so that the committed length is what it was.
void roll_back(int fd, std::int64_t offset, const std::string& partial) {
  if (::ftruncate(fd, offset) != 0 || ::fdatasync(fd) != 0)
    errorlog::Report("CAS partial upload could not be rolled back", files::errno_error("truncate", partial, errno));
}

// Writes exactly length bytes of the reader at offset, adding them to hash when given.
Status write_chunk(Reader& reader, int fd, std::int64_t offset, std::int64_t length, crypto::Sha256* hash) {
  Buffer buf = buffer();
  std::int64_t flushed = 0;
  for (std::int64_t done = 0; done < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, kBufferSize));
    auto got = read_full(reader, buf.get(), want);
    if (!got) return fail("CAS upload chunk ended early", got.error());
    if (*got < want) return refuse("CAS upload chunk ended early", ErrorKind::invalid);
    if (hash) hash->update(buf.get(), want);
    for (std::size_t w = 0; w < want;) {
      ssize_t n = ::pwrite(fd, buf.get() + w, want - w, offset + done + static_cast<std::int64_t>(w));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("CAS upload chunk could not be persisted", files::errno_error("write", "partial upload", errno));
      }
      w += static_cast<std::size_t>(n);
    }
    done += static_cast<std::int64_t>(want);
    if (done - flushed >= kWritebackStep) {
      start_writeback(fd, offset + flushed, done - flushed);
      flushed = done;
    }
  }
  if (!at_end(reader)) return refuse("CAS upload chunk contains trailing bytes", ErrorKind::invalid);
  // The data and the length are what a committed offset promises; the size reaches the disk
  // with the data, other metadata need not.
  if (::fdatasync(fd) != 0)
    return fail("CAS upload chunk could not be persisted", files::errno_error("sync", "partial upload", errno));
  return {};
}

}  // namespace

Result<UploadPosition> Store::UploadOffset(const Upload& u) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!IsAttempt(u.Attempt) || !IsDigest(u.Digest) || !valid_size(u.Size))
    return refuse("CAS upload identity is invalid", ErrorKind::invalid);
  // Presence and size answer this; the content is hashed where it is used (Open).
  auto done = present(blob_path(root_, u.Digest), u.Digest, u.Size);
  if (done) return UploadPosition{u.Size, true};
  if (!done.error().is(ErrorKind::not_found)) return fail(done.error());

  const std::string partial = partial_path(root_, u.Attempt, u.Digest);
  std::int64_t size = 0;
  {
    auto fd = lock_partial(partial, O_RDONLY, LOCK_SH);
    if (!fd) {
      if (fd.error().is(ErrorKind::not_found)) return UploadPosition{0, false};
      return refuse(kPartialInvalid);
    }
    auto st = stat_fd(fd->get(), partial);
    if (!st) return fail(st.error());
    size = st->st_size;
    if (!safe_file(*st)) return refuse(kPartialInvalid);
    // More bytes than the size now declared: the uploader contradicts itself, nothing is broken.
    if (size > u.Size) return refuse(kPartialInvalid, ErrorKind::conflict);
    if (size < u.Size) return UploadPosition{size, false};
  }
  // Every byte arrived but the process ended before the rename: finish it now, under the
  // exclusive lock, unless someone else did meanwhile.
  auto fd = lock_partial(partial, O_RDWR, LOCK_EX);
  if (!fd) {
    if (!fd.error().is(ErrorKind::not_found)) return refuse(kPartialInvalid);
    auto finished = present(blob_path(root_, u.Digest), u.Digest, u.Size);
    if (finished) return UploadPosition{u.Size, true};
    if (finished.error().is(ErrorKind::not_found)) return UploadPosition{0, false};
    return fail(finished.error());
  }
  auto st = stat_fd(fd->get(), partial);
  if (!st) return fail(st.error());
  if (!safe_file(*st) || st->st_size != u.Size) return refuse(kPartialInvalid);
  std::int64_t committed = u.Size;
  auto finished = finish(root_, u, partial, fd->get(), committed);
  if (!finished) return fail(finished.error());
  return UploadPosition{u.Size, true};
}

Result<Appended> Store::Append(const Upload& u, std::int64_t offset, std::int64_t length, Reader& reader,
                               std::int64_t* committed_out) const {
  std::int64_t committed = offset;
  struct Report {
    std::int64_t& value;
    std::int64_t* out;
    ~Report() {
      if (out) *out = value;
    }
  } report{committed, committed_out};

  if (auto s = Check(); !s) return fail(s.error());
  if (!IsAttempt(u.Attempt) || !IsDigest(u.Digest) || !valid_size(u.Size) || offset < 0 || offset >= u.Size ||
      length < 1 || length > kMaxChunkSize || length > u.Size - offset)
    return refuse("CAS upload range is invalid", ErrorKind::invalid);
  if (auto s = secure_mkdir(uploads_dir(root_)); !s) return fail(s.error());
  const std::string partial = partial_path(root_, u.Attempt, u.Digest);
  auto fd = lock_partial(partial, O_RDWR | O_CREAT, LOCK_EX);
  if (!fd) return fail(fd.error());
  auto st = stat_fd(fd->get(), partial);
  if (!st) return fail(st.error());
  committed = st->st_size;
  if (!safe_file(*st)) return refuse(kOffsetMismatch, ErrorKind::conflict);
  // A complete file left by a crash before its rename: the chunk is already there.
  if (committed == u.Size) return finish(root_, u, partial, fd->get(), committed);
  if (committed != offset) return refuse(kOffsetMismatch, ErrorKind::conflict);

  // The hash carries on from the bytes before this chunk when this process received them.
  std::optional<crypto::Sha256> hash = offset == 0 ? std::optional<crypto::Sha256>(std::in_place)
                                                   : running_hashes().take(partial, *st);
  if (auto s = write_chunk(reader, fd->get(), offset, length, hash ? &*hash : nullptr); !s) {
    roll_back(fd->get(), offset, partial);
    return fail(s.error());
  }
  committed = offset + length;
  if (committed < u.Size) {
    if (hash) {
      if (auto now = stat_fd(fd->get(), partial); now) running_hashes().keep(partial, *now, std::move(*hash));
    }
    return Appended{committed, false, {}};
  }
  return finish(root_, u, partial, fd->get(), committed, std::move(hash));
}

}  // namespace vost::cas
