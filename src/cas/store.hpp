#pragma once
// The content-addressed blob store: immutable blobs named by the SHA-256 of their bytes,
// resumable uploads kept as partial files, and pruning of old unreferenced blobs.
//
//   <root>/sha256/<xx>/<digest>                 blob (xx: the digest's first two characters)
//   <root>/sha256/<xx>/.vost-cas-<random>       temporary file of a Put
//   <root>/imports/.vost-import-<random>        temporary file of an Import
//   <root>/uploads/<attempt>-<digest>.part      partial upload of one blob by one build attempt
//
// Every directory and file trusted here must be private (no group or other bits) and real
// (not a link); every blob handed out is re-hashed from the descriptor returned. Bytes are
// streamed through a fixed buffer and never held whole. Safe to use from any number of
// threads and processes at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace vost::cas {

inline constexpr std::int64_t kMaxBlobSize = std::int64_t{512} << 20;
inline constexpr std::int64_t kMaxChunkSize = std::int64_t{32} << 20;

// A source of bytes, read until it reports 0 (end of input).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
};

// A stored blob.
struct Blob {
  std::string Digest;
  std::int64_t Size = 0;
  std::string Path;
};

// A verified blob opened for reading from its first byte. Owns its descriptor; reads end
// after the verified size.
class OpenBlob : public Reader {
 public:
  OpenBlob(files::Fd fd, Blob blob) : fd_(std::move(fd)), blob_(std::move(blob)) {}
  const Blob& blob() const { return blob_; }
  int fd() const { return fd_.get(); }
  Result<std::size_t> read(char* dst, std::size_t n) override;

 private:
  files::Fd fd_;
  Blob blob_;
  std::int64_t offset_ = 0;
};

// A blob fed piece by piece, for sources that push their bytes (a download's sink). Bytes are
// hashed and written as they come; nothing is stored until finish() succeeds, and a writer
// dropped before that leaves nothing behind.
class Writer {
 public:
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Set when the blob is stored already: pieces are then ignored and finish() returns it.
  const std::optional<Blob>& existing() const;
  // More bytes than declared fail as trailing bytes. After any failure the writer is spent.
  Status write(std::string_view piece);
  // Reads the remaining bytes from reader, refuses anything after them, and finishes.
  Result<Blob> copy_from(Reader& reader);
  // Fewer bytes than declared fail as ended early; then the digest is checked and the blob
  // committed.
  Result<Blob> finish();

 private:
  friend class Store;
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One blob uploaded in chunks by one build attempt.
struct Upload {
  std::string_view Attempt;
  std::string_view Digest;
  std::int64_t Size = 0;  // the whole blob
};

struct UploadPosition {
  std::int64_t Offset = 0;  // bytes committed
  bool Complete = false;
};

struct Appended {
  std::int64_t Offset = 0;  // bytes committed after the chunk
  bool Complete = false;
  cas::Blob Blob;  // set when complete
};

struct PruneResult {
  std::int64_t Removed = 0;       // blobs
  std::int64_t Kept = 0;          // blobs
  std::int64_t RemovedBytes = 0;  // of the removed blobs
  // Leftovers: abandoned temporary files, old imports and partial uploads of dead attempts.
  std::int64_t StaleRemoved = 0;
  std::int64_t StaleBytes = 0;
};

// Whether an upload attempt still holds a live lease. An attempt that is not live now can
// never become live again, so its partial uploads can go.
using AttemptLive = std::function<Result<bool>(std::string_view attempt)>;

class Store {
 public:
  explicit Store(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }

  // The root is a clean absolute path naming a private real directory.
  Status Check() const;

  // Stores size bytes whose digest the caller knows. An existing blob is returned without
  // reading the reader or re-hashing it (Open checks the content before use).
  Result<Blob> Put(Reader& reader, std::int64_t size, std::string_view digest) const;
  // Stores size bytes and learns their digest.
  Result<Blob> Import(Reader& reader, std::int64_t size) const;
  // As Put and Import, for bytes pushed piece by piece.
  Result<Writer> PutWriter(std::int64_t size, std::string_view digest) const;
  Result<Writer> ImportWriter(std::int64_t size) const;
  // Opens a blob after hashing it whole from the descriptor it returns.
  Result<OpenBlob> Open(std::string_view digest) const;
  // A stored blob's presence and size from the file system alone, for listings that must
  // stay cheap: nothing is read, so the content is not verified (Open does that before use).
  // An absent blob is not_found.
  Result<Blob> Stat(std::string_view digest) const;

  // Where a resumable upload stands; a stored blob counts as complete by presence and size.
  // A partial file that already holds every byte (a crash before its rename) is verified and
  // finished here.
  Result<UploadPosition> UploadOffset(const Upload& upload) const;
  // Writes length bytes of the reader at offset. When committed is given it receives the
  // committed length on every return, also on failure: the real length after "offset does
  // not match", the old offset after a failed chunk, 0 after a completed upload with the
  // wrong digest.
  Result<Appended> Append(const Upload& upload, std::int64_t offset, std::int64_t length, Reader& reader,
                          std::int64_t* committed = nullptr) const;

  // Removes every blob modified before cutoff whose digest is not referenced, temporary files
  // and imports untouched since cutoff, and the partial uploads of attempts that attempt_live
  // reports dead (none when it is empty). Stops at the first error; what was removed stays
  // removed.
  Result<PruneResult> Prune(Time cutoff, const std::set<std::string>& referenced,
                            const AttemptLive& attempt_live) const;

 private:
  std::string root_;
};

// "^[0-9a-f]{64}$" and "^[a-z][a-z0-9-]{1,127}$".
bool IsDigest(std::string_view digest);
bool IsAttempt(std::string_view attempt);

}  // namespace vost::cas
