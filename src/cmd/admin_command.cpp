/*
 * Dispatches the admin sub-commands. It refuses unless the effective user is root, then matches
 * the first argument against the nine names. The remaining arguments go to that command's handler,
 * which does all further parsing.
 */
#include <unistd.h>

#include "cmd/commands.hpp"

namespace vost::cmd {

// Defined with their commands.
Status adminBootstrap(const Args& args);
Status adminRecover(const Args& args);
Status adminCasPrune(const Args& args);
Status adminMachineCredential(const Args& args);
Status adminWorkerEnrollment(const Args& args);
Status adminWorker(const Args& args);
Status adminAuditVerify(const Args& args);
Status adminApprovalVerify(const Args& args);
Status adminOperationResolve(const Args& args);

Status admin(const Args& args) {
  // Before any argument is looked at.
  if (::geteuid() != 0) return fail("admin commands require local Linux root execution");
  // The same usage text answers both a missing and an unknown sub-command.
  const char* usage =
      "usage: vost-console admin <bootstrap|recover|machine-credential|worker-enrollment|worker|cas-prune|audit-verify|"
      "approval-verify|operation-resolve> "
      "[options]";
  if (args.empty()) return fail(usage);
  const std::string& sub = args.front();
  // Everything after the sub-command name, in order; the name itself is not passed on.
  Args rest(args.begin() + 1, args.end());
  if (sub == "bootstrap") return adminBootstrap(rest);
  if (sub == "recover") return adminRecover(rest);
  if (sub == "cas-prune") return adminCasPrune(rest);
  if (sub == "machine-credential") return adminMachineCredential(rest);
  if (sub == "worker-enrollment") return adminWorkerEnrollment(rest);
  if (sub == "worker") return adminWorker(rest);
  if (sub == "audit-verify") return adminAuditVerify(rest);
  if (sub == "approval-verify") return adminApprovalVerify(rest);
  if (sub == "operation-resolve") return adminOperationResolve(rest);
  return fail(usage);
}

}  // namespace vost::cmd
