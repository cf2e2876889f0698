// "admin operation-resolve": the way out for an operation that stays executing because its
// outcome never shows on the host. Only "failed" can be recorded: success is what the host
// proves, never what a person types.
#include "cmd/admin_support.hpp"
#include "operations/coordinator.hpp"

namespace vost::cmd {

namespace bj = boost::json;

namespace {

constexpr std::string_view kActor = "root-local";

bj::object snapshot_json(const host::Snapshot& s) {
  return {{"active_configuration_sha256", s.ActiveConfigurationDigest},
          {"active_release", s.ActiveRelease},
          {"consistent", s.Consistent},
          {"disposition", s.Disposition},
          {"previous_configuration_sha256", s.PreviousConfigurationDigest},
          {"previous_release", s.PreviousRelease}};
}

}  // namespace

Status adminOperationResolve(const Args& args) {
  std::string id, outcome, reason;
  auto r = parseAndOpen(args, "admin operation-resolve", "invalid operation resolve arguments", [&](flags::FlagSet& fs) {
    fs.text("operation", &id, "", "executing operation id");
    fs.text("outcome", &outcome, "", "the recorded outcome: failed");
    fs.text("reason", &reason, "", "bounded reason, stored as the operation's failure");
  });
  if (!r) return fail(r.error());
  if (outcome != "failed")
    return fail("operation-resolve records only -outcome failed; success is what the managed host proves",
                ErrorKind::invalid);
  auto resolved = (*r)->operations->ResolveFailed({}, id, reason, kActor);
  if (!resolved) return fail(resolved.error());
  // Keys in byte order: what the host showed, or why it could not be seen.
  bj::object line;
  if (!resolved->Seen) line["observation_error"] = resolved->ObservationError;
  line["observed"] = resolved->Seen ? bj::value(snapshot_json(*resolved->Seen)) : bj::value(nullptr);
  line["operation_id"] = resolved->Operation.ID;
  line["reason"] = resolved->Operation.Failure;
  line["status"] = resolved->Operation.Status;
  printLine(line);
  return {};
}

}  // namespace vost::cmd
