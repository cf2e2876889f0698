/*
 * Counts the store's blobs and partial uploads with their bytes, plus the file system's free
 * space. It walks the shard directories one level deep and the uploads directory flat. A single
 * entry budget is shared by both walks, so max_entries bounds the whole count rather than each
 * directory.
 */
#include "cas/usage.hpp"

#include <sys/statvfs.h>

#include <filesystem>
#include <system_error>

#include "cas/internal.hpp"

namespace vost::cas {

namespace {

namespace fs = std::filesystem;

// Adds the regular files of dir whose names pass keep; subdirectories are entered once when
// descend is set (the shards).
Status add(const fs::path& dir, bool descend, bool (*keep)(const std::string&), std::int64_t& files,
           std::int64_t& bytes, std::int64_t& budget) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail("blob store usage: " + ec.message(), ErrorKind::unavailable);
  for (; it != end; it.increment(ec)) {
    // The budget drops for every entry seen, including shard directories and names that are then
    // skipped. With max_entries 2, the third entry fails.
    if (--budget < 0) return fail("blob store usage: too many entries to count", ErrorKind::timeout);
    const auto& entry = *it;
    // symlink_status does not follow links, so a linked file or directory is neither counted nor
    // entered.
    auto status = entry.symlink_status(ec);
    if (ec) continue;  // removed while walking
    if (descend && fs::is_directory(status)) {
      if (auto s = add(entry.path(), false, keep, files, bytes, budget); !s) return s;
      continue;
    }
    if (!fs::is_regular_file(status) || !keep(entry.path().filename().string())) continue;
    auto size = entry.file_size(ec);
    if (ec) continue;
    ++files;
    bytes += static_cast<std::int64_t>(size);
  }
  // Reached when advancing the iterator failed; an entry that vanishes mid-walk is skipped above
  // instead.
  if (ec) return fail("blob store usage: " + ec.message(), ErrorKind::unavailable);
  return {};
}

bool is_blob(const std::string& name) { return !name.starts_with('.'); }
bool is_partial(const std::string& name) { return name.ends_with(detail::kPartialSuffix); }

}  // namespace

Result<Usage> MeasureUsage(const std::string& root, std::int64_t max_entries) {
  Usage u;
  std::int64_t budget = max_entries;
  if (auto s = add(detail::digests_dir(root), true, is_blob, u.Blobs, u.BlobBytes, budget); !s) return fail(s.error());
  if (auto s = add(detail::uploads_dir(root), false, is_partial, u.Uploads, u.UploadBytes, budget); !s)
    return fail(s.error());
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) != 0) return fail("blob store usage: statvfs failed", ErrorKind::unavailable);
  // Blocks free to unprivileged users times the fragment size: for example, 1000 blocks of 4096
  // bytes give 4096000 bytes.
  u.FreeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  return u;
}

}  // namespace vost::cas
