// "admin approval-verify": checks again, from the database file alone, that the passkey kept
// with an approval signed exactly the approved bytes for this console's origin. Reads only.
#include <array>
#include <iostream>

#include "approval/payload.hpp"
#include "cmd/commands.hpp"
#include "cmd/offline_database.hpp"
#include "config/config.hpp"
#include "operations/review.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "store/records.hpp"
#include "web/authwebauthn/evidence.hpp"

namespace vost::cmd {

namespace bj = boost::json;

namespace {

// One verifiable subject: the flag naming it, the table holding its evidence, and the kind value
// that rows are filtered by.
struct Kind {
  const char* flag;   // also the "kind" of the output
  const char* table;  // where the evidence is kept
  const char* kind;   // the table's kind column
};

// The order matches the subjects array filled by the flags below, and kKinds[0] is the only kind
// that gets a review. Reordering entries therefore breaks both unless those are changed too.
constexpr std::array<Kind, 5> kKinds = {{
    {"operation", "vc_approval_evidence", "operation"},
    {"policy", "vc_approval_evidence", "policy"},
    {"machine-credential", "vc_approval_evidence", "machine_credential"},
    {"host", "vc_approval_evidence", "host"},
    {"passkey-removal", "qwf_approval_evidence", "passkey_removal"},
}};

// Keys in byte order.
bj::object checks_json(const authwebauthn::EvidenceChecks& c) {
  return bj::object{{"challenge", c.challenge}, {"key", c.key},   {"origin", c.origin},
                    {"rp_id", c.rp_id},         {"signature", c.signature}, {"type", c.type},
                    {"user_verified", c.user_verified}};
}

// The review of an operation's approval, derived again from the file alone as the begin
// answer derived it; an error when any record it needs cannot be read.
Result<bj::object> operation_review(sqlite::Connection& db, const std::string& operation_id) {
  std::string payload_bytes;
  // first reports whether a row matched; that row's payload bytes are decoded below as the
  // approval payload.
  auto found = db.first("SELECT payload_json FROM vc_operations WHERE id = ?", {operation_id},
                        [&](const sqlite::Row& r) { payload_bytes = r.blob(0); });
  if (!found) return fail(found.error());
  if (!*found) return fail("operation not found", ErrorKind::not_found);
  auto payload = approval::Decode(payload_bytes);
  if (!payload) return fail(payload.error());
  operations::ReviewRecords records;
  // read holds the first failure among the candidate query and the two revision lookups. Later
  // lookups are skipped once it fails, and the function then returns that error.
  Status read = db.each("SELECT version, digest, configuration_digest FROM vc_candidates WHERE target_id = ?",
                {payload->TargetID}, [&](const sqlite::Row& r) -> Status {
                  store::Candidate c;
                  c.Version = r.text(0);
                  c.Digest = r.text(1);
                  c.ConfigurationDigest = r.text(2);
                  records.Candidates.push_back(std::move(c));
                  return {};
                });
  // An empty digest, or an earlier failed read, yields no revision without running a query.
  auto revision = [&](const std::string& digest) -> std::optional<store::ConfigurationRevision> {
    std::optional<store::ConfigurationRevision> out;
    if (digest.empty() || !read) return out;
    auto got = db.first("SELECT service_spec_json, environment_json, secret_references_json FROM "
                   "vc_configuration_revisions WHERE target_id = ? AND revision_digest = ?",
                   {payload->TargetID, digest}, [&](const sqlite::Row& r) {
                     store::ConfigurationRevision rev;
                     rev.Digest = digest;
                     rev.ServiceSpec = r.blob(0);
                     rev.Environment = r.blob(1);
                     rev.SecretReferences = r.blob(2);
                     out = std::move(rev);
                   });
    if (!got) read = fail(got.error());
    return out;
  };
  // The active revision is looked up before the approved one, so a failed active lookup leaves
  // Approved empty.
  records.Active = revision(payload->ActiveConfigurationDigest);
  records.Approved = revision(payload->ConfigurationDigest);
  if (!read) return fail(read.error());
  return operations::ReviewJSON(*payload, records);
}

}  // namespace

// Verifies every approval evidence row of one subject against the configured relying party id and
// origin, and prints one JSON object describing them. The outcome becomes the status: not_found
// with no rows, unauthenticated when any row fails.
Status adminApprovalVerify(const Args& args) {
  std::string config_path;
  std::array<std::string, kKinds.size()> subjects;
  flags::FlagSet fs("admin approval-verify");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  fs.text("operation", &subjects[0], "", "operation id");
  fs.text("policy", &subjects[1], "", "target id of an activation policy change");
  fs.text("machine-credential", &subjects[2], "", "machine credential id (creation and revocation)");
  fs.text("host", &subjects[3], "", "onboarded host id");
  fs.text("passkey-removal", &subjects[4], "", "removed passkey's credential id, base64url");
  auto rest = fs.parse(args, std::cerr);
  // Exactly one of the five subject flags must be set. For example, giving both --operation and
  // --host makes named 2, which is refused.
  const Kind* kind = nullptr;
  std::string subject;
  int named = 0;
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (!subjects[i].empty()) {
      ++named;
      kind = &kKinds[i];
      subject = subjects[i];
    }
  if (!rest || !rest->empty() || named != 1) return fail("invalid approval verify arguments", ErrorKind::invalid);

  // The configuration supplies rp_id and origin for the signature checks; the database is opened
  // from the same configuration path.
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  auto db = openOfflineDatabase(config_path);
  if (!db) return fail(db.error());

  bj::array approvals;
  bool verified = true;
  // The table name comes from the fixed kKinds entry, while kind and subject go in as bound
  // parameters. Rows come in id order, so the output order is stable.
  auto s = (*db)->each(std::string("SELECT operator_id, binding, nonce, credential_id, public_key, authenticator_data, "
                                   "client_data_json, signature, approved_at, audit_id FROM ") +
                           kind->table + " WHERE kind = ? AND subject_id = ? ORDER BY id",
                       {kind->kind, subject}, [&](const sqlite::Row& r) -> Status {
                         // Columns 1 to 7 fill the evidence fields in order. Operator id, approval
                         // time and audit id are only reported.
                         authwebauthn::ApprovalEvidence e{r.blob(1), r.blob(2), r.blob(3), r.blob(4),
                                                          r.blob(5), r.blob(6), r.blob(7)};
                         auto checks = authwebauthn::VerifyApprovalEvidence(e, config->rp_id, config->origin);
                         // One failing row makes the overall answer false, while each row still
                         // reports its own result.
                         verified = verified && checks.all();
                         approvals.push_back(bj::object{{"approved_at", timefmt::rfc3339(from_unix_seconds(r.integer(8)))},
                                                        {"audit_id", r.text(9)},
                                                        {"checks", checks_json(checks)},
                                                        {"credential_id", encoding::base64url(e.CredentialID)},
                                                        {"operator_id", r.text(0)},
                                                        {"verified", checks.all()}});
                         return {};
                       });
  if (!s) return fail("approval evidence could not be read", s.error());
  // No rows cannot verify: verified turns false even though no check failed.
  const bool found = !approvals.empty();
  verified = verified && found;
  bj::object out{{"approvals", std::move(approvals)}, {"kind", kind->flag}};
  if (kind == &kKinds[0]) {
    // The review explains; it never decides whether the approval verifies.
    auto review = operation_review(**db, subject);
    if (review)
      out["review"] = std::move(*review);
    else
      out["review"] = "review could not be derived: " + review.error().message;
  }
  out["subject"] = subject;
  out["verified"] = verified;
  // The object is printed before either failure is returned, so a caller sees the per-row checks
  // even when the command fails.
  std::cout << json::encode(out) << "\n" << std::flush;
  // With no rows, not_found is returned ahead of the unauthenticated outcome, since verified is
  // false then too.
  if (!found) return fail(std::string("no approval evidence for this ") + kind->flag, ErrorKind::not_found);
  if (!verified) return fail("approval evidence does not verify", ErrorKind::unauthenticated);
  return {};
}

}  // namespace vost::cmd
