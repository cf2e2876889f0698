#include <unistd.h>

#include "cmd/commands.hpp"

namespace vost::cmd {

Status admin(const Args& args) {
  if (::geteuid() != 0) return fail("admin commands require local Linux root execution");
  const char* usage =
      "usage: vost-console admin <bootstrap|recover|machine-credential|worker-enrollment|worker|cas-prune> [options]";
  if (args.empty()) return fail(usage);
  const std::string& sub = args.front();
  Args rest(args.begin() + 1, args.end());
  for (const char* known : {"bootstrap", "recover", "machine-credential", "worker-enrollment", "worker", "cas-prune"})
    if (sub == known) return fail("admin " + sub + " is not available in this build");
  return fail(usage);
}

}  // namespace vost::cmd
