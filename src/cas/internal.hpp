#pragma once
// Shared by the blob store's translation units: layout, safe files, hashing, commits.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cas/store.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace vost::cas::detail {

// Every copy and hash goes through one buffer of this size.
inline constexpr std::size_t kBufferSize = std::size_t{1} << 20;
using Buffer = std::unique_ptr<char[]>;
inline Buffer buffer() { return std::make_unique_for_overwrite<char[]>(kBufferSize); }

inline constexpr std::string_view kBlobTempPrefix = ".vost-cas-";
inline constexpr std::string_view kImportTempPrefix = ".vost-import-";
inline constexpr std::string_view kPartialSuffix = ".part";

inline std::unexpected<Error> refuse(std::string_view what, ErrorKind kind = ErrorKind::other) {
  return fail(std::string(what), kind);
}
inline constexpr std::string_view kNotPrivateBounded = "CAS entry is not a private bounded regular file";

std::string digests_dir(const std::string& root);                       // <root>/sha256
std::string shard_dir(const std::string& root, std::string_view digest);  // <root>/sha256/xx
std::string blob_path(const std::string& root, std::string_view digest);
std::string imports_dir(const std::string& root);
std::string uploads_dir(const std::string& root);
std::string partial_path(const std::string& root, std::string_view attempt, std::string_view digest);

bool valid_size(std::int64_t size);
// A real directory, or a regular file, with no group or other permission bits.
bool safe_dir(const struct stat& st);
bool safe_file(const struct stat& st);
Time mtime(const struct stat& st);

// lstat and fstat with the errno error of files::errno_error (not_found when absent).
Result<struct stat> stat_path(const std::string& path);
Result<struct stat> stat_fd(int fd, const std::string& path);
// The descriptor and the path still name the same file (nobody renamed or removed it).
bool same_file(int fd, const std::string& path);

// mkdir 0700 (an existing directory is fine), then the path must be a safe directory. A
// directory made here has its parent synced so that it survives a crash.
Status secure_mkdir(const std::string& path);
// "sha256" and its shard for digest.
Status make_shard(const std::string& root, std::string_view digest);

// Opens an existing entry without following a final link and without blocking on a FIFO.
Result<files::Fd> open_entry(const std::string& path, int flags);
// Takes a flock lock, retrying on interruption; false when LOCK_NB found it held.
Result<bool> lock(int fd, int operation);

// Hashes the whole file from its first byte with pread, so the descriptor's position stays.
// Reads past max are refused as not bounded.
Result<std::string> hash_fd(int fd, std::int64_t size);

struct Verified {
  files::Fd Fd;
  cas::Blob Blob;
};
// The file at path is a safe regular file of 1 to 512 MiB (equal to size when given) whose
// content hashes to digest. An absent file is the file system's not_found error unchanged.
Result<Verified> verify(const std::string& path, std::string_view digest, std::optional<std::int64_t> size);
// Refreshes the modification time of a verified blob under a shared lock so that a prune
// running now keeps it. A blob removed meanwhile reads as absent (not_found).
Status refresh(int fd, const std::string& path);
// verify, then refresh.
Result<Blob> reuse(const std::string& path, std::string_view digest, std::optional<std::int64_t> size);
// As reuse, without reading the content: for answers that need only presence and size (a
// position query, a store of a blob already there). Open, which hands the bytes out, hashes.
Result<Blob> present(const std::string& path, std::string_view digest, std::optional<std::int64_t> size);

// Moves a complete file into place without replacing anything. When a blob is there
// already, a valid one wins and from is removed; an invalid one is the error. On failure
// from is left for the caller.
Result<Blob> commit(const std::string& from, const std::string& root, std::string_view digest, std::int64_t size);

// Reads until n bytes or end of input; the count read.
Result<std::size_t> read_full(Reader& reader, char* dst, std::size_t n);
// One more read after the declared bytes: true when it found nothing.
bool at_end(Reader& reader);

// A temporary file created exclusively, removed on destruction unless kept.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir, std::string_view prefix);
  TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // fsync and close; the file stays for commit.
  Status persist();
  void keep() { path_.clear(); }

 private:
  TempFile(files::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  files::Fd fd_;
  std::string path_;
};

// Written bytes are handed to the disk in steps of this size while the copy goes on, so that
// the final fsync finds little left to do.
inline constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;
void start_writeback(int fd, std::int64_t offset, std::int64_t length);

// Writes all of bytes at the descriptor's position.
Status write_all(int fd, const char* data, std::size_t n);

}  // namespace vost::cas::detail
