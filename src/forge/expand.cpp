// The built-in plan expander: the local agent's "build-plan" on a private copy of the contract.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "forge/service.hpp"
#include "platform/files.hpp"
#include "platform/process/process.hpp"

namespace vost::forge {
namespace {

// This is the longest the agent's build-plan run may take before process::run gives up on it.
constexpr std::chrono::seconds kExpandTimeout{30};

// A private temporary file removed when it goes out of scope.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // The contract goes into a file named ".vost-project-" plus an 18-character random token. O_EXCL
  // and O_NOFOLLOW make creation fail if that name already exists or is a symlink, and mode 0600
  // keeps the file to its owner.
  Status create(const std::string& dir, std::string_view content) {
    auto suffix = random_token(or_system(Random()), 18);
    if (!suffix) return fail(suffix.error());
    std::string path = files::join(dir, ".vost-project-" + *suffix);
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(files::errno_error("create", path, errno));
    // path_ is set as soon as the file exists, so the destructor unlinks it even when a later
    // write, sync or close fails.
    path_ = path;
    while (!content.empty()) {
      ssize_t n = ::write(fd.get(), content.data(), content.size());
      // Writes interrupted by a signal are retried, and short writes loop until all the content is
      // written.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(files::errno_error("write", path, errno));
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return fail(files::errno_error("sync", path, errno));
    // release hands the descriptor to close, so the Fd wrapper does not close it a second time.
    if (::close(fd.release()) != 0) return fail(files::errno_error("close", path, errno));
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

Result<Expanded> Service::ExpandWithAgent(const std::stop_token& stop, std::string_view contract,
                                          const inventory::BuildProfile& profile) const {
  // The temporary file is created under the CAS root, so a failing CAS check makes the expander
  // unavailable, as does an unclean binary path.
  if (!files::is_clean_absolute(c_.VostBinary) || !c_.CAS.Check())
    return fail("build plan expander is unavailable", ErrorKind::unavailable);
  TempFile project;
  if (auto st = project.create(c_.CAS.Root(), contract); !st) return fail(st.error());

  process::Command cmd;
  cmd.argv = {c_.VostBinary, "build-plan", "-project", project.path(), "-profile", profile.path};
  // The agent runs with only a fixed PATH; no other variable is passed to it.
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.timeout = kExpandTimeout;
  cmd.max_stdout = kMaxPlanOutputBytes;
  cmd.stop = stop;
  auto ran = process::run(cmd);
  if (!ran) {
    // Cancellation is passed on unwrapped, so Continue can recognise it by kind.
    if (ran.error().is(ErrorKind::cancelled)) return fail(ran.error());
    return fail(ran.error().wrapped("Vost rejected the repository build plan"));
  }
  // A nonzero exit and an empty standard output are both treated as a rejection of the plan.
  if (!ran->success() || ran->out.empty()) {
    // The agent's first line of complaint, for the error log.
    std::string why = ran->err.substr(0, std::min(ran->err.find('\n'), std::size_t{256}));
    for (auto& ch : why)
      if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
    return fail(why.empty() ? "Vost rejected the repository build plan" : "Vost rejected the repository build plan: " + why,
                ErrorKind::invalid);
  }
  return DecodePlanOutput(ran->out);
}

}  // namespace vost::forge
