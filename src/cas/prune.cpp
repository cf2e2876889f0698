// Pruning: old unreferenced blobs, abandoned temporary files and imports, and the partial
// uploads of attempts whose lease is over.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cas/internal.hpp"

namespace vost::cas {

using namespace detail;

namespace {

// The names in a private real directory, sorted; not_found when it does not exist.
Result<std::vector<std::string>> list(const std::string& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return fail(files::errno_error("open", path, errno));
    return refuse("CAS directory " + path + " is unsafe");
  }
  auto st = stat_fd(fd.get(), path);
  if (!st) return fail(st.error());
  if (!safe_dir(*st)) return refuse("CAS directory " + path + " is unsafe");
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(files::errno_error("list", path, errno));
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(files::errno_error("list", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes path when it still names the file open on fd and nobody holds a lock on it.
// False when it was busy or replaced.
Result<bool> remove_unlocked(int fd, const std::string& path) {
  auto free = lock(fd, LOCK_EX | LOCK_NB);
  if (!free || !*free) return free;
  if (!same_file(fd, path)) return false;
  if (::unlink(path.c_str()) != 0) return fail(files::errno_error("remove", path, errno));
  return true;
}

// A temporary file is abandoned once it has not been written since the cutoff: writers
// touch it with every buffer, and the cutoff lies at least a day back.
Status remove_stale(const std::string& path, const struct stat& st, Time cutoff, PruneResult& out) {
  if (mtime(st) >= cutoff) return {};
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};  // its writer finished or gave up meanwhile
    return fail(files::errno_error("remove", path, errno));
  }
  out.StaleRemoved++;
  out.StaleBytes += st.st_size;
  return {};
}

// The attempt of "<attempt>-<digest>.part", or empty.
std::string_view partial_attempt(std::string_view name) {
  constexpr std::size_t tail = 1 + 64 + kPartialSuffix.size();
  if (name.size() <= tail || !name.ends_with(kPartialSuffix)) return {};
  std::string_view attempt = name.substr(0, name.size() - tail);
  std::string_view digest = name.substr(attempt.size() + 1, 64);
  if (name[attempt.size()] != '-' || !IsDigest(digest) || !IsAttempt(attempt)) return {};
  return attempt;
}

class Pruner {
 public:
  Pruner(const std::string& root, Time cutoff, const std::set<std::string>& referenced, const AttemptLive& live)
      : root_(root), cutoff_(cutoff), referenced_(referenced), live_(live) {}

  Result<PruneResult> run() {
    if (auto s = blobs(); !s) return fail(s.error());
    if (auto s = imports(); !s) return fail(s.error());
    if (auto s = uploads(); !s) return fail(s.error());
    return out_;
  }

 private:
  // Visits every entry of dir with its lstat. A missing directory has nothing to visit, and
  // an entry gone since the listing is skipped.
  template <class Visit>
  static Status each(const std::string& dir, Visit visit) {
    auto names = list(dir);
    if (!names) return names.error().is(ErrorKind::not_found) ? Status{} : Status(fail(names.error()));
    for (const auto& name : *names) {
      const std::string path = dir + "/" + name;
      auto st = stat_path(path);
      if (!st) {
        if (st.error().is(ErrorKind::not_found)) continue;
        return fail(st.error());
      }
      if (auto s = visit(name, path, *st); !s) return s;
    }
    return {};
  }

  Status blobs() {
    return each(digests_dir(root_), [&](const std::string& shard, const std::string& dir, const struct stat& st) {
      if (shard.size() != 2 || !S_ISDIR(st.st_mode)) return Status(refuse("CAS contains an unexpected digest directory"));
      return each(dir, [&](const std::string& name, const std::string& path, const struct stat& entry) {
        if (name.starts_with(kBlobTempPrefix) && S_ISREG(entry.st_mode)) return remove_stale(path, entry, cutoff_, out_);
        if (S_ISDIR(entry.st_mode) || !IsDigest(name) || !name.starts_with(shard))
          return Status(refuse("CAS contains an unexpected digest entry"));
        return blob(dir, name, path);
      });
    });
  }

  Status blob(const std::string& dir, const std::string& digest, const std::string& path) {
    auto v = verify(path, digest, std::nullopt);
    if (!v) {
      if (v.error().is(ErrorKind::not_found)) return {};
      // The operator has to find the entry to repair or remove it.
      return fail(Error{v.error().message + ": " + digest, v.error().kind});
    }
    if (referenced_.contains(digest) || !old(v->Fd.get(), path)) {
      out_.Kept++;
      return {};
    }
    // Take it only when no store is refreshing it right now, and judge its time again under
    // the lock: a store that reused it a moment ago has made it young.
    auto free = lock(v->Fd.get(), LOCK_EX | LOCK_NB);
    if (!free) return fail(free.error());
    if (!*free || !old(v->Fd.get(), path)) {
      out_.Kept++;
      return {};
    }
    auto removed = remove_unlocked(v->Fd.get(), path);
    if (!removed) return fail(removed.error());
    if (!*removed) return {};
    if (auto s = files::sync_directory(dir); !s) return s;
    out_.Removed++;
    out_.RemovedBytes += v->Blob.Size;
    return {};
  }

  bool old(int fd, const std::string& path) {
    auto st = stat_fd(fd, path);
    return st && mtime(*st) < cutoff_;
  }

  Status imports() {
    return each(imports_dir(root_), [&](const std::string& name, const std::string& path, const struct stat& st) {
      if (!name.starts_with(kImportTempPrefix) || !S_ISREG(st.st_mode))
        return Status(refuse("CAS contains an unexpected import entry"));
      return remove_stale(path, st, cutoff_, out_);
    });
  }

  Status uploads() {
    return each(uploads_dir(root_), [&](const std::string& name, const std::string& path, const struct stat& st) {
      const std::string_view attempt = partial_attempt(name);
      if (attempt.empty() || !S_ISREG(st.st_mode)) return Status(refuse("CAS contains an unexpected upload entry"));
      if (!live_) return Status{};
      auto live = live_(attempt);
      if (!live) return Status(fail(live.error()));
      if (*live) return Status{};
      auto fd = open_entry(path, O_RDONLY);
      if (!fd) return fd.error().is(ErrorKind::not_found) ? Status{} : Status(fail(fd.error()));
      // A chunk still being written holds the lock: leave the file to the next prune.
      auto removed = remove_unlocked(fd->get(), path);
      if (!removed) return Status(fail(removed.error()));
      if (*removed) {
        out_.StaleRemoved++;
        out_.StaleBytes += st.st_size;
      }
      return Status{};
    });
  }

  const std::string& root_;
  Time cutoff_;
  const std::set<std::string>& referenced_;
  const AttemptLive& live_;
  PruneResult out_;
};

}  // namespace

Result<PruneResult> Store::Prune(Time cutoff, const std::set<std::string>& referenced,
                                 const AttemptLive& attempt_live) const {
  if (auto s = Check(); !s) return fail(s.error());
  if (cutoff == Time{}) return refuse("CAS prune cutoff is invalid", ErrorKind::invalid);
  return Pruner(root_, cutoff, referenced, attempt_live).run();
}

}  // namespace vost::cas
