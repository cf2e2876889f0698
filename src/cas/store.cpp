// Whole-blob stores and verified reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cas/internal.hpp"

namespace vost::cas {

using namespace detail;

namespace {

// Error texts for the two writer kinds, so write, copy_from and finish report in terms of a blob
// or an import.
struct Messages {
  std::string_view ended, trailing, persisted;
};
constexpr Messages kPut{"CAS blob ended before declared size", "CAS blob contains trailing bytes",
                        "CAS blob could not be persisted"};
constexpr Messages kImport{"CAS import ended before declared size", "CAS import contains trailing bytes",
                           "CAS import could not be persisted"};

}  // namespace

// Shared by all calls on one Writer. At creation exactly one of existing and tmp is set: existing
// means the blob is already stored and input is skipped, while tmp holds the temporary being
// filled. Once failed is set, every later call repeats that first error.
struct Writer::State {
  std::string root;
  std::string digest;  // known up front for a Put
  std::int64_t size = 0;
  const Messages* messages = nullptr;
  std::optional<Blob> existing;
  std::optional<TempFile> tmp;
  crypto::Sha256 hash;
  // written counts bytes written to tmp; flushed marks where the last writeback hint ended.
  std::int64_t written = 0, flushed = 0;
  std::optional<Error> failed;

  // Resetting tmp unlinks the temporary through its destructor, and recording the error makes the
  // writer unusable afterwards.
  std::unexpected<Error> spend(Error e) {
    tmp.reset();  // removes the temporary file
    failed = e;
    return std::unexpected(std::move(e));
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

const std::optional<Blob>& Writer::existing() const { return state_->existing; }

Status Writer::write(std::string_view piece) {
  State& s = *state_;
  if (s.failed) return fail(*s.failed);
  // A writer for a blob already present accepts and discards every piece.
  if (s.existing) return {};
  if (!s.tmp) return refuse("CAS writer is finished");
  // Bytes beyond the declared size spend the writer: with size 10 and 8 written, a 3-byte piece
  // exceeds the 2 left.
  if (static_cast<std::int64_t>(piece.size()) > s.size - s.written)
    return s.spend(Error{std::string(s.messages->trailing), ErrorKind::invalid});
  s.hash.update(piece.data(), piece.size());
  if (auto w = write_all(s.tmp->fd(), piece.data(), piece.size()); !w)
    return s.spend(w.error().wrapped(s.messages->persisted));
  s.written += static_cast<std::int64_t>(piece.size());
  // Every 8 MiB of new data starts writeback of that range: with 1 MiB pieces, the eighth piece
  // hints bytes 0 to 8 MiB and sets flushed to 8 MiB.
  if (s.written - s.flushed >= kWritebackStep) {
    start_writeback(s.tmp->fd(), s.flushed, s.written - s.flushed);
    s.flushed = s.written;
  }
  return {};
}

// Reads whole buffers of min(left, 1 MiB), so a 2.5 MiB blob is read as 1, 1 and 0.5 MiB, and a
// short count means the input ended early. For an existing blob it returns at once without reading
// the input.
Result<Blob> Writer::copy_from(Reader& reader) {
  State& s = *state_;
  if (s.existing) return *s.existing;
  Buffer buf = buffer();
  while (s.written < s.size && !s.failed) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(s.size - s.written, kBufferSize));
    auto got = read_full(reader, buf.get(), want);
    if (!got) return s.spend(got.error().wrapped(s.messages->ended));
    if (*got < want) return s.spend(Error{std::string(s.messages->ended), ErrorKind::invalid});
    if (auto w = write({buf.get(), want}); !w) return fail(w.error());
  }
  // After the declared bytes, one more read must find nothing; otherwise the input was longer than
  // declared.
  if (!s.failed && !at_end(reader)) return s.spend(Error{std::string(s.messages->trailing), ErrorKind::invalid});
  return finish();
}

// Size and digest are checked before persist, and persist runs before commit, so only synced
// content ever gets the blob's name.
Result<Blob> Writer::finish() {
  State& s = *state_;
  if (s.failed) return fail(*s.failed);
  if (s.existing) return *s.existing;
  if (!s.tmp) return refuse("CAS writer is finished");
  if (s.written < s.size) return s.spend(Error{std::string(s.messages->ended), ErrorKind::invalid});
  const std::string hex = s.hash.finish_hex();
  // An empty digest marks an import, whose hash has nothing to be compared with.
  if (!s.digest.empty() && hex != s.digest)
    return s.spend(Error{"CAS blob digest does not match", ErrorKind::invalid});
  if (auto p = s.tmp->persist(); !p) return s.spend(p.error().wrapped(s.messages->persisted));
  if (s.digest.empty()) {
    // An import learns its digest only now.
    if (auto m = make_shard(s.root, hex); !m) return s.spend(m.error());
    // When an import's content is already stored, the stored blob is verified and refreshed, and
    // the temporary copy is dropped.
    auto found = reuse(blob_path(s.root, hex), hex, s.size);
    if (found) {
      s.tmp.reset();
      return found;
    }
    if (!found.error().is(ErrorKind::not_found)) return s.spend(found.error());
  }
  auto stored = commit(s.tmp->path(), s.root, hex, s.size);
  if (!stored) return s.spend(stored.error());
  // keep clears the path, so the destructor does not unlink the name that commit has already moved
  // or removed.
  s.tmp->keep();
  s.tmp.reset();
  return stored;
}

Status Store::Check() const {
  // lstat is used, so a root that is a symbolic link is refused even if it points at a private
  // directory.
  if (!files::is_clean_absolute(root_)) return refuse("CAS root must be clean and absolute", ErrorKind::invalid);
  auto st = stat_path(root_);
  if (!st || !safe_dir(*st)) return refuse("CAS root must be a private real directory");
  return {};
}

Result<Writer> Store::PutWriter(std::int64_t size, std::string_view digest) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!valid_size(size) || !IsDigest(digest)) return refuse("CAS blob identity is invalid", ErrorKind::invalid);
  // The shard exists before the temporary is made in it, so commit renames within one directory.
  if (auto s = make_shard(root_, digest); !s) return fail(s.error());
  auto state = std::make_unique<Writer::State>();
  state->root = root_;
  state->digest = std::string(digest);
  state->size = size;
  state->messages = &kPut;
  // An existing entry is never overwritten: only its absence lets a store go ahead. Its
  // content is hashed where it is used (Open), not on every store that names it.
  auto existing = present(blob_path(root_, digest), digest, std::nullopt);
  // No size is passed to present, so an existing entry counts whatever valid size it has.
  if (existing) {
    state->existing = std::move(*existing);
    return Writer(std::move(state));
  }
  // Only absence leads to a temporary file; any other problem with the existing entry is returned.
  if (!existing.error().is(ErrorKind::not_found)) return fail(existing.error());
  auto tmp = TempFile::create(shard_dir(root_, digest), kBlobTempPrefix);
  if (!tmp) return fail(tmp.error());
  state->tmp.emplace(std::move(*tmp));
  return Writer(std::move(state));
}

Result<Writer> Store::ImportWriter(std::int64_t size) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!valid_size(size)) return refuse("CAS import size is invalid", ErrorKind::invalid);
  if (auto s = secure_mkdir(imports_dir(root_)); !s) return fail(s.error());
  // Imports are written under imports rather than a shard, because the digest is known only once
  // finish has hashed the content.
  auto tmp = TempFile::create(imports_dir(root_), kImportTempPrefix);
  if (!tmp) return fail(tmp.error());
  auto state = std::make_unique<Writer::State>();
  state->root = root_;
  state->size = size;
  state->messages = &kImport;
  state->tmp.emplace(std::move(*tmp));
  return Writer(std::move(state));
}

Result<Blob> Store::Put(Reader& reader, std::int64_t size, std::string_view digest) const {
  auto w = PutWriter(size, digest);
  if (!w) return fail(w.error());
  return w->copy_from(reader);
}

Result<Blob> Store::Import(Reader& reader, std::int64_t size) const {
  auto w = ImportWriter(size);
  if (!w) return fail(w.error());
  return w->copy_from(reader);
}

// Verifies the full content against the digest before handing out the descriptor, so readers get
// hashed bytes.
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

// Checks only lstat type, mode and size: there is no hash and no refresh, so it neither proves the
// content nor keeps the blob from prune.
Result<Blob> Store::Stat(std::string_view digest) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (!IsDigest(digest)) return refuse("CAS digest is invalid", ErrorKind::invalid);
  std::string path = blob_path(root_, digest);
  auto st = stat_path(path);
  if (!st) return fail(st.error());
  if (!safe_file(*st) || !valid_size(st->st_size)) return refuse(kNotPrivateBounded);
  return Blob{std::string(digest), st->st_size, std::move(path)};
}

// Reads at offset_ with pread and never past the verified size: with Size 100 and offset_ 90, a
// request of 50 is cut to 10. A zero read before that point means the file shrank after
// verification.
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
