// Resumable uploads: one partial file per (attempt, digest), its length the committed offset,
// serialised by an exclusive lock for chunks and a shared one for position queries.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cas/internal.hpp"
#include "platform/errorlog.hpp"

namespace vost::cas {

using namespace detail;

namespace {

constexpr std::string_view kOffsetMismatch = "CAS upload offset does not match committed bytes";
constexpr std::string_view kPartialInvalid = "CAS partial upload is invalid";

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
// the exclusive lock held.
Result<Appended> finish(const std::string& root, const Upload& u, const std::string& partial, int fd,
                        std::int64_t& committed) {
  auto hex = hash_fd(fd, u.Size);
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
  if (::ftruncate(fd, offset) != 0 || ::fsync(fd) != 0)
    errorlog::Report("CAS partial upload could not be rolled back", files::errno_error("truncate", partial, errno));
}

// Writes exactly length bytes of the reader at offset.
Status write_chunk(Reader& reader, int fd, std::int64_t offset, std::int64_t length) {
  Buffer buf = buffer();
  std::int64_t flushed = 0;
  for (std::int64_t done = 0; done < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, kBufferSize));
    auto got = read_full(reader, buf.get(), want);
    if (!got) return fail("CAS upload chunk ended early", got.error());
    if (*got < want) return refuse("CAS upload chunk ended early", ErrorKind::invalid);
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
  if (::fsync(fd) != 0)
    return fail("CAS upload chunk could not be persisted", files::errno_error("sync", "partial upload", errno));
  return {};
}

}  // namespace

Result<UploadPosition> Store::UploadOffset(const Upload& u) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!IsAttempt(u.Attempt) || !IsDigest(u.Digest) || !valid_size(u.Size))
    return refuse("CAS upload identity is invalid", ErrorKind::invalid);
  auto done = reuse(blob_path(root_, u.Digest), u.Digest, u.Size);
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
    if (!safe_file(*st) || size > u.Size) return refuse(kPartialInvalid);
    if (size < u.Size) return UploadPosition{size, false};
  }
  // Every byte arrived but the process ended before the rename: finish it now, under the
  // exclusive lock, unless someone else did meanwhile.
  auto fd = lock_partial(partial, O_RDWR, LOCK_EX);
  if (!fd) {
    if (!fd.error().is(ErrorKind::not_found)) return refuse(kPartialInvalid);
    auto finished = reuse(blob_path(root_, u.Digest), u.Digest, u.Size);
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

  if (auto s = write_chunk(reader, fd->get(), offset, length); !s) {
    roll_back(fd->get(), offset, partial);
    return fail(s.error());
  }
  committed = offset + length;
  if (committed < u.Size) return Appended{committed, false, {}};
  return finish(root_, u, partial, fd->get(), committed);
}

}  // namespace vost::cas
