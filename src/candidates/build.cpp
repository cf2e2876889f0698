// Staging a verified build: a job a worker completed, whose receipt agrees with the job, the
// attempt and the target, and whose artifact verifies in the store.
#include "buildreceipt/receipt.hpp"
#include "candidates/stager.hpp"
#include "cas/store.hpp"
#include "eventstream/event.hpp"
#include "eventstream/log.hpp"
#include "inventory/inventory.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"

namespace vost::candidates {

namespace {

// Every eligibility failure after the job lookup in CheckBuild returns this one message, so a
// refusal does not reveal which check failed.
constexpr std::string_view kNotEligible = "verified build is not eligible for this target";
constexpr std::string_view kBuildSummary = "A verified Vost CAS build was bound to an immutable configuration revision.";

// The invalid kind is what lets StageBuild tell an ineligible build (not_eligible) apart from a
// failed job lookup (job_not_found).
std::unexpected<Error> not_eligible() { return fail(std::string(kNotEligible), ErrorKind::invalid); }

std::unexpected<BuildFailure> refuse(BuildRefusal why, Error cause) {
  return std::unexpected(BuildFailure{why, std::move(cause)});
}
// Wraps a bare message as an Error of the given kind. It is used for refusals that have no store
// or decode error behind them.
std::unexpected<BuildFailure> refuse(BuildRefusal why, std::string message, ErrorKind kind = ErrorKind::invalid) {
  return refuse(why, Error{std::move(message), kind});
}

// deployment.failure_policy of a service specification, when it is one of the two.
std::optional<std::string> failure_policy(std::string_view service_spec) {
  auto spec = json::parse(service_spec);
  if (!spec || !spec->is_object()) return std::nullopt;
  const auto* deployment = spec->get_object().if_contains("deployment");
  if (!deployment || !deployment->is_object()) return std::nullopt;
  const auto* policy = deployment->get_object().if_contains("failure_policy");
  if (!policy || !policy->is_string()) return std::nullopt;
  std::string p(policy->get_string());
  if (p != "automatic_rollback" && p != "forward_only") return std::nullopt;
  return p;
}

// The build manifest recorded with the candidate; the coordinator reads source and job_id.
Result<std::string> build_manifest(const VerifiedBuild& b) {
  // The stored receipt is parsed back into a JSON value so that it nests in the manifest as an
  // object, not as an escaped string.
  auto receipt = json::parse(b.Receipt);
  if (!receipt) return fail(receipt.error());
  boost::json::object m{{"job_id", b.Job.ID}, {"receipt", std::move(*receipt)}, {"schema_version", 1},
                        {"source", "vost_cas"}};
  return json::encode(m);
}

}  // namespace

// Only an error from the job lookup passes through with its own kind (for example not_found). An
// absent inventory or store, and every later mismatch, returns the invalid not_eligible error.
Result<VerifiedBuild> Stager::CheckBuild(const inventory::Target& target, std::string_view job_id) const {
  const inventory::Snapshot inv = Inventory.Current();
  if (!Store || !inv) return not_eligible();
  const inventory::PackageSource* source = inv->FindPackageSource(target.package_source_id);
  auto job = Store->BuildJob(job_id);
  if (!job) return fail(job.error());
  // The job must have succeeded, and its repository must equal the source's owner and repository
  // joined by a slash, for example "team/shop".
  if (!source || job->Status != "succeeded" || job->Repository != source->owner + "/" + source->repository)
    return not_eligible();
  // Any failure to find a successful attempt counts as not eligible, including a store error.
  auto attempt = Store->SuccessfulBuildAttempt(job->ID);
  if (!attempt) return not_eligible();
  auto receipt = buildreceipt::Decode(attempt->Receipt);
  if (!receipt) return not_eligible();

  // One leading "v" is removed before the artifact file name is derived. "v1.2.3" becomes "1.2.3",
  // and "vv1" becomes "v1".
  std::string_view version = receipt->Version;
  if (version.starts_with('v')) version.remove_prefix(1);
  auto filename = inventory::ArtifactName(target, version);
  // The receipt must name the target's package and the exact file name the inventory derives for
  // that version.
  if (!filename || receipt->ArtifactName != target.package || receipt->ArtifactFilename != *filename)
    return not_eligible();
  const auto& r = *receipt;
  // Each identity field in the receipt is compared with the job record or the attempt record. This
  // ties the decoded document to what the store recorded for that attempt.
  if (r.Repository != job->Repository || r.Commit != job->Commit || r.Tree != job->Tree ||
      r.ProfileSHA256 != job->ProfileDigest || r.PlanSHA256 != job->PlanDigest || r.WorkerID != attempt->WorkerID ||
      r.SBOMSHA256 != attempt->SBOMDigest || r.ArtifactSHA256 != attempt->ArtifactDigest)
    return not_eligible();
  // The stored receipt is re-serialised compactly. This is the text that build_manifest parses and
  // embeds.
  auto compact = json::compact(attempt->Receipt);
  if (!compact) return not_eligible();
  return VerifiedBuild{std::move(*job), std::move(*attempt), std::string(version), r.ArtifactFilename,
                       r.ArtifactSHA256, std::move(*compact)};
}

// Steps run in this order: inventory lookup, gate, configuration revision, build check, blob
// verification, failure policy, manifest, then restaging an existing candidate or saving a new
// one, then the audit event.
std::expected<StageResult, BuildFailure> Stager::StageBuild(const Context& ctx, std::string_view actor,
                                                            const BuildStageRequest& req) const {
  const inventory::Snapshot inv = Inventory.Current();
  const inventory::Target* target = inv ? inv->FindTarget(req.TargetID) : nullptr;
  const inventory::Host* host = target ? inv->FindHost(target->host_id) : nullptr;
  // An empty actor, or one longer than 128 bytes, and a missing store or gate, are all reported as
  // an unmanaged target.
  if (!target || !host || !Store || !Gate || actor.empty() || actor.size() > 128)
    return refuse(BuildRefusal::target_unmanaged, "candidate target is not managed", ErrorKind::not_found);

  // The same gate as package staging: both record the same candidate identifiers.
  auto held = hold(ctx);
  // The token is held until the function returns, so every later store read and write runs under
  // the gate. A timeout on the gate is also reported as cancelled here.
  if (!held) return refuse(BuildRefusal::cancelled, held.error());

  // The revision is checked before the build, so a missing revision is reported even when the job
  // is also unknown.
  auto revision = Store->ConfigurationRevision(target->id, req.ConfigurationSHA256);
  if (!revision) return refuse(BuildRefusal::revision_unavailable, revision.error());
  auto build = CheckBuild(*target, req.JobID);
  if (!build) {
    // An invalid-kind error from CheckBuild means the build is not eligible. Any other kind is
    // reported as job_not_found.
    if (build.error().is(ErrorKind::invalid)) return refuse(BuildRefusal::not_eligible, build.error());
    return refuse(BuildRefusal::job_not_found, build.error());  // unknown, or the lookup failed
  }
  // Hashed whole here: a candidate must never point at a blob that does not hold its digest.
  auto blob = cas::Store(CandidateRoot).Open(build->ArtifactSHA256);
  if (!blob) return refuse(BuildRefusal::artifact_unavailable, blob.error());

  auto policy = failure_policy(revision->ServiceSpec);
  // The policy comes from the revision's service specification. Any value other than the two known
  // policies stops staging before anything is recorded.
  if (!policy) return refuse(BuildRefusal::recovery_policy_unavailable, "configuration recovery policy is unavailable");
  auto manifest = build_manifest(*build);
  if (!manifest) return refuse(BuildRefusal::not_recorded, manifest.error());

  // Verified again exactly as a first staging; an existing candidate is staged afresh.
  const Time now = or_system(Now)();
  // A lookup error other than not_found is refused as not_recorded. A found candidate is restaged,
  // not saved again.
  auto found = Store->CandidateByTarget(target->id, build->ArtifactSHA256, req.ConfigurationSHA256);
  if (found) {
    auto again = restage(std::move(*found), actor, now);
    if (!again) return refuse(BuildRefusal::not_recorded, again.error());
    return std::move(*again);
  }
  if (!found.error().is(ErrorKind::not_found)) return refuse(BuildRefusal::not_recorded, found.error());

  store::Candidate c;
  c.ID = CandidateID(target->id, build->ArtifactSHA256, req.ConfigurationSHA256);
  c.TargetID = target->id;
  c.Host = host->id;
  c.Service = target->service;
  c.Package = target->package;
  c.Version = build->Version;
  c.Filename = build->Filename;
  c.Digest = build->ArtifactSHA256;
  c.ConfigurationDigest = req.ConfigurationSHA256;
  c.ArtifactPath = blob->blob().Path;
  c.Manifest = std::move(*manifest);
  c.ApproveForwardOnly = *policy == "forward_only";
  c.CreatedAt = now;
  // Unlike package staging, the audit identifier here is random, so a failure of the random source
  // refuses the staging with identifier_unavailable.
  auto audit_id = random_token(or_system(Random), 18);
  if (!audit_id) return refuse(BuildRefusal::identifier_unavailable, audit_id.error());
  const store::Audit audit{*audit_id,      std::string(actor), "candidate.stage_build", "target", target->id,
                           std::string(kBuildSummary), now};
  if (auto saved = Store->SaveCandidate(c, audit); !saved) {
    // A conflict means another writer saved the same candidate in the meantime. It is returned
    // with status "none". If re-reading it fails, the original conflict error is returned.
    if (saved.error().is(ErrorKind::conflict)) {
      auto again = Store->CandidateByTarget(target->id, c.Digest, c.ConfigurationDigest);
      if (again) return StageResult{std::move(*again), std::string(kNone)};
    }
    return refuse(BuildRefusal::not_recorded, saved.error());
  }

  // The event is only attempted after the candidate is saved. An event that cannot be built or
  // appended is reported to the error log and does not fail the staging.
  if (Events) {
    auto event = eventstream::New(eventstream::kAuditSchema, "candidate-" + c.ID, build->Job.ID, now,
                                  eventstream::Audit{std::string(actor), "candidate.stage_build", "candidate", c.ID,
                                                     "staged"});
    Status appended = event ? Events->Append(*event) : Status(fail(event.error()));
    // The candidate stands; the event trail misses one audit line.
    if (!appended) errorlog::Report("candidate staging event was not written", appended.error());
  }
  return StageResult{std::move(c), std::string(kStaged)};
}

}  // namespace vost::candidates
