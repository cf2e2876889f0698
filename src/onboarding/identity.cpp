// The local agent executable: its bytes' digest and the build it reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "onboarding/internal.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process/process.hpp"
#include "platform/text.hpp"

namespace vost::onboarding::detail {

namespace {

constexpr std::string_view kBinaryRefused = "Vost binary must be a bounded non-writable regular file";
constexpr std::string_view kIdentityUnavailable = "Vost binary identity is unavailable";
constexpr std::string_view kIdentityInvalid = "Vost binary identity is invalid";
// This bounds the executable's run time, and the next constant bounds its captured standard
// output.
constexpr std::chrono::seconds kVersionLimit{5};
constexpr std::size_t kVersionOutputLimit = 4096;

// Errors default to invalid. Callers pass not_found for a missing file.
std::unexpected<Error> refused(ErrorKind kind = ErrorKind::invalid) { return fail(std::string(kBinaryRefused), kind); }

// Exactly 40 lowercase hex characters.
bool is_commit(std::string_view s) { return s.size() == 40 && encoding::is_lower_hex(s); }

}  // namespace

Result<std::string> binary_digest(const std::string& path) {
  // O_NOFOLLOW refuses a final link; O_NONBLOCK keeps a FIFO from holding the open.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A missing file is reported as not_found. Every other open failure, including a final symbolic
  // link, is reported as invalid.
  if (!fd) return refused(errno == ENOENT ? ErrorKind::not_found : ErrorKind::invalid);
  auto info = files::examine_fd(fd.get());
  // The checks use the already-open descriptor, so the file examined is the one read. The 022 mask
  // rejects group- or other-writable files.
  if (!info || !info->regular || (info->perm & 022) != 0 || info->size > kMaxBinaryBytes) return refused();
  crypto::Sha256 hash;
  std::array<char, 64 * 1024> buf;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than failed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kBinaryRefused, files::errno_error("read", path, errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file may have grown since it was examined.
    if (total > kMaxBinaryBytes) return refused();
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  return hash.finish_hex();
}

Result<BinaryIdentity> decode_version(std::string_view output, std::string sha256) {
  auto invalid = [] { return fail(std::string(kIdentityInvalid), ErrorKind::invalid); };
  auto parsed = json::parse(output);
  if (!parsed || !parsed->is_object()) return invalid();
  BinaryIdentity id;
  id.SHA256 = std::move(sha256);
  std::string date;
  // seen is indexed by slot: version, commit, date, go.
  bool seen[4] = {};
  for (const auto& member : parsed->as_object()) {
    const std::string key = text::lower(member.key());
    std::size_t slot = key == "version" ? 0 : key == "commit" ? 1 : key == "date" ? 2 : key == "go" ? 3 : 4;
    // An unknown key, or one named twice in different letter cases.
    if (slot == 4 || seen[slot]) return invalid();
    seen[slot] = true;
    const auto& v = member.value();
    // A null value leaves the field empty. An empty version, commit or go then fails the checks
    // below, while date only needs to be a string or null.
    if (v.is_null()) continue;
    if (!v.is_string()) return invalid();
    std::string* out[] = {&id.Version, &id.Commit, &date, &id.Go};
    *out[slot] = std::string(v.get_string());
  }
  // The identity requires a valid digest, a 40-character lowercase hex commit, a version beginning
  // with "v" and a go value beginning with "go1.".
  if (!encoding::is_digest(id.SHA256) || !is_commit(id.Commit) || !id.Version.starts_with('v') ||
      !id.Go.starts_with("go1."))
    return invalid();
  return id;
}

Result<BinaryIdentity> binary_identity(std::stop_token stop, const std::string& path) {
  // The digest is taken first, so a refused file is never executed.
  auto digest = binary_digest(path);
  if (!digest) return fail(digest.error());
  process::Command cmd;
  cmd.argv = {path, "version"};
  // The executable runs with only a fixed PATH in its environment.
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.timeout = kVersionLimit;
  cmd.max_stdout = kVersionOutputLimit;
  cmd.stop = std::move(stop);
  auto ran = process::run(cmd);
  // Cancellation keeps its own kind, so callers can tell a stop apart from an unavailable
  // executable.
  if (!ran) return fail(std::string(kIdentityUnavailable), ran.error().is(ErrorKind::cancelled) ? ErrorKind::cancelled
                                                                                                  : ErrorKind::unavailable);
  if (!ran->success()) return fail(std::string(kIdentityUnavailable), ErrorKind::unavailable);
  return decode_version(ran->out, std::move(*digest));
}

}  // namespace vost::onboarding::detail
