// "admin worker-enrollment" and "admin worker list|revoke": build worker access from the
// console machine. The enrollment token goes only to a new private file, never to the output.
#include "cmd/admin_support.hpp"
#include "cmd/secret_file.hpp"
#include "platform/timefmt.hpp"
#include "workers/workers.hpp"

namespace vost::cmd {

namespace bj = boost::json;

namespace {

constexpr std::string_view kActor = "local:root";

Status list(const Args& args) {
  auto r = parseAndOpen(args, "admin worker list", "invalid worker list arguments");
  if (!r) return fail(r.error());
  auto found = (*r)->consoleStore->Workers(100);
  if (!found) return fail(found.error());
  printLine(bj::object{{"workers", arrayOrNull(*found, workers::WorkerJSON)}});
  return {};
}

Status revoke(const Args& args) {
  std::string id, reason;
  auto r = parseAndOpen(args, "admin worker revoke", "invalid worker revoke arguments", [&](flags::FlagSet& fs) {
    fs.text("id", &id, "", "worker id");
    fs.text("reason", &reason, "", "bounded audit reason");
  });
  if (!r) return fail(r.error());
  if (auto st = (*r)->workers->Revoke(kActor, id, reason); !st) return st;
  printLine(bj::object{{"id", id}, {"revoked", true}});
  return {};
}

}  // namespace

Status adminWorkerEnrollment(const Args& args) {
  std::string name, out;
  std::vector<std::string> labels;
  auto r = parseAndOpen(args, "admin worker-enrollment", "invalid worker enrollment arguments", [&](flags::FlagSet& fs) {
    fs.text("name", &name, "", "bounded worker name");
    fs.text("out", &out, "", "mode-0600 one-time enrollment token file");
    fs.repeated("label", &labels, "approved worker label; repeat for multiple labels");
  });
  if (!r) return fail(r.error());
  // An unusable out path would leave an enrollment whose token nobody can read.
  if (auto st = checkSecretPath(out); !st) return st;
  auto made = (*r)->workers->CreateEnrollment(kActor, name, std::move(labels));
  if (!made) return fail(made.error());
  // A token that cannot be written leaves the enrollment to lapse unconsumed.
  if (auto st = writeSecret(out, made->Token); !st) return st;
  const auto& e = made->Enrollment;
  printLine(bj::object{{"created", true},
                       {"enrollment_id", e.ID},
                       {"expires_at", timefmt::rfc3339(e.ExpiresAt)},
                       {"labels", bj::array(e.Labels.begin(), e.Labels.end())},
                       {"name", e.Name},
                       {"token_file", out}});
  return {};
}

Status adminWorker(const Args& args) {
  const char* usage = "usage: vost-console admin worker <list|revoke> [options]";
  if (args.empty()) return fail(usage, ErrorKind::invalid);
  Args rest(args.begin() + 1, args.end());
  if (args.front() == "list") return list(rest);
  if (args.front() == "revoke") return revoke(rest);
  return fail(usage, ErrorKind::invalid);
}

}  // namespace vost::cmd
