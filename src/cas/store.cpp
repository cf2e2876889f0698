// Whole-blob stores and verified reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cas/internal.hpp"

namespace vost::cas {

using namespace detail;

namespace {

struct Messages {
  std::string_view ended, trailing, persisted;
};
constexpr Messages kPut{"CAS blob ended before declared size", "CAS blob contains trailing bytes",
                        "CAS blob could not be persisted"};
constexpr Messages kImport{"CAS import ended before declared size", "CAS import contains trailing bytes",
                           "CAS import could not be persisted"};

// Copies exactly size bytes of the reader into the temporary file, hashing them on the way.
Result<std::string> copy_in(Reader& reader, std::int64_t size, const TempFile& tmp, const Messages& m) {
  Buffer buf = buffer();
  crypto::Sha256 hash;
  std::int64_t written = 0, flushed = 0;
  for (std::int64_t left = size; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kBufferSize));
    auto got = read_full(reader, buf.get(), want);
    if (!got) return fail(m.ended, got.error());
    if (*got < want) return refuse(m.ended, ErrorKind::invalid);
    hash.update(buf.get(), want);
    if (auto w = write_all(tmp.fd(), buf.get(), want); !w) return fail(m.persisted, w.error());
    left -= static_cast<std::int64_t>(want);
    written += static_cast<std::int64_t>(want);
    if (written - flushed >= kWritebackStep) {
      start_writeback(tmp.fd(), flushed, written - flushed);
      flushed = written;
    }
  }
  if (!at_end(reader)) return refuse(m.trailing, ErrorKind::invalid);
  return hash.finish_hex();
}

}  // namespace

Status Store::Check() const {
  if (!files::is_clean_absolute(root_)) return refuse("CAS root must be clean and absolute", ErrorKind::invalid);
  auto st = stat_path(root_);
  if (!st || !safe_dir(*st)) return refuse("CAS root must be a private real directory");
  return {};
}

Result<Blob> Store::Put(Reader& reader, std::int64_t size, std::string_view digest) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!valid_size(size) || !IsDigest(digest)) return refuse("CAS blob identity is invalid", ErrorKind::invalid);
  if (auto s = make_shard(root_, digest); !s) return fail(s.error());
  // An existing bad entry is never overwritten: only its absence lets a store go ahead.
  auto existing = reuse(blob_path(root_, digest), digest, std::nullopt);
  if (existing || !existing.error().is(ErrorKind::not_found)) return existing;

  auto tmp = TempFile::create(shard_dir(root_, digest), kBlobTempPrefix);
  if (!tmp) return fail(tmp.error());
  auto hex = copy_in(reader, size, *tmp, kPut);
  if (!hex) return fail(hex.error());
  if (*hex != digest) return refuse("CAS blob digest does not match", ErrorKind::invalid);
  if (auto s = tmp->persist(); !s) return fail(kPut.persisted, s.error());
  auto stored = commit(tmp->path(), root_, digest, size);
  if (stored) tmp->keep();
  return stored;
}

Result<Blob> Store::Import(Reader& reader, std::int64_t size) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!valid_size(size)) return refuse("CAS import size is invalid", ErrorKind::invalid);
  if (auto s = secure_mkdir(imports_dir(root_)); !s) return fail(s.error());
  auto tmp = TempFile::create(imports_dir(root_), kImportTempPrefix);
  if (!tmp) return fail(tmp.error());
  auto digest = copy_in(reader, size, *tmp, kImport);
  if (!digest) return fail(digest.error());
  if (auto s = tmp->persist(); !s) return fail(kImport.persisted, s.error());
  if (auto s = make_shard(root_, *digest); !s) return fail(s.error());
  auto existing = reuse(blob_path(root_, *digest), *digest, size);
  if (existing || !existing.error().is(ErrorKind::not_found)) return existing;
  auto stored = commit(tmp->path(), root_, *digest, size);
  if (stored) tmp->keep();
  return stored;
}

Result<OpenBlob> Store::Open(std::string_view digest) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!IsDigest(digest)) return refuse("CAS digest is invalid", ErrorKind::invalid);
  const std::string path = blob_path(root_, digest);
  auto v = verify(path, digest, std::nullopt);
  if (!v) return fail(v.error());
  // A blob being read is about to be used: keep it out of the next prune.
  if (auto s = refresh(v->Fd.get(), path); !s) return fail(s.error());
  return OpenBlob(std::move(v->Fd), std::move(v->Blob));
}

Result<std::size_t> OpenBlob::read(char* dst, std::size_t n) {
  const std::int64_t left = blob_.Size - offset_;
  if (left <= 0 || n == 0) return std::size_t{0};
  n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
  for (;;) {
    ssize_t got = ::pread(fd_.get(), dst, n, offset_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(files::errno_error("read", blob_.Path, errno));
    }
    if (got == 0) return fail("CAS blob ended before its verified size");
    offset_ += got;
    return static_cast<std::size_t>(got);
  }
}

}  // namespace vost::cas
