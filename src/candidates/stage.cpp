// Staging a package version from the registry.
#include "candidates/stager.hpp"
#include "inventory/inventory.hpp"
#include "platform/encoding.hpp"
#include "store/store.hpp"

namespace vost::candidates {

namespace {

constexpr std::string_view kPullSummary = "An exact target-bound private package digest was staged without deployment.";
constexpr std::string_view kRestageSummary =
    "A staged candidate was verified again and staged afresh without deployment.";

// Whatever the store holds for this candidate, as "none".
Result<StageResult> existing(store::Store& store, const StageRequest& req) {
  auto found = store.CandidateByTarget(req.TargetID, req.SHA256, req.ConfigurationSHA256);
  if (!found) return fail(found.error());
  return StageResult{std::move(*found), std::string(kNone)};
}

}  // namespace

// Each restaging gets a random audit identifier. A failure of the random source fails the
// restaging before the store is touched.
Result<StageResult> Stager::restage(store::Candidate c, std::string_view actor, Time now) const {
  auto audit_id = random_token(or_system(Random), 18);
  if (!audit_id) return fail(audit_id.error());
  const store::Audit audit{std::move(*audit_id), std::string(actor),        "candidate.restage", "target",
                           c.TargetID,           std::string(kRestageSummary), now};
  if (auto s = Store->RestageCandidate(c.ID, now, audit); !s) return fail(s.error());
  // The staging time only moves forward. If the clock reads earlier than the recorded StagedAt,
  // the later time is kept.
  if (now > c.StagedAt) c.StagedAt = now;
  return StageResult{std::move(c), std::string(kNone)};
}

// The inventory, digest and file-name checks run before the gate is taken, so a malformed request
// fails without waiting. Everything from the revision lookup to the save runs under the gate.
Result<StageResult> Stager::Stage(const Context& ctx, std::string_view actor, const StageRequest& req) const {
  const inventory::Snapshot inv = Inventory.Current();
  const inventory::Target* target = inv ? inv->FindTarget(req.TargetID) : nullptr;
  const inventory::Host* host = target ? inv->FindHost(target->host_id) : nullptr;
  const inventory::PackageSource* source = target ? inv->FindPackageSource(target->package_source_id) : nullptr;
  // A missing store or gate, and an empty actor or one longer than 128 bytes, are all reported as
  // an unmanaged target with not_found.
  if (!target || !host || !source || !Store || !Gate || actor.empty() || actor.size() > 128)
    return fail("candidate target is not managed", ErrorKind::not_found);
  if (!encoding::is_digest(req.SHA256) || !encoding::is_digest(req.ConfigurationSHA256))
    return fail("candidate digest is invalid", ErrorKind::invalid);
  auto filename = inventory::ArtifactName(*target, req.Version);
  if (!filename) return fail(filename.error());

  auto held = hold(ctx);
  if (!held) return fail(held.error());
  // Before the pull: a candidate must never be bound to a configuration the console did not record.
  if (auto revision = Store->ConfigurationRevision(target->id, req.ConfigurationSHA256); !revision)
    return fail(std::string(kRevisionUnavailable), revision.error());

  const packages::Client registry{.BaseURL = source->base_url,
                                  .Owner = source->owner,
                                  .TokenFile = source->token_file,
                                  .Root = CandidateRoot,
                                  .HTTP = HTTP,
                                  .Transfer = Transfer};
  // bounded_pull shortens the context's deadline to PullBound, so a slow registry releases the
  // gate within that bound.
  auto pulled = registry.Pull(bounded_pull(ctx), {.Package = target->package,
                                    .Version = req.Version,
                                    .Filename = *filename,
                                    .Manifest = target->manifest_name,
                                    .SHA256 = req.SHA256});
  if (!pulled) return fail(pulled.error());
  // The expected repository is built as owner plus "/" plus repository, the form the manifest must
  // carry.
  auto manifest = ParseManifest(pulled->Manifest, {.Repository = source->owner + "/" + source->repository,
                                                   .Service = target->service,
                                                   .Package = target->package,
                                                   .Version = req.Version,
                                                   .Filename = *filename,
                                                   .SHA256 = req.SHA256});
  if (!manifest) return fail(manifest.error());

  // The artifact was pulled and verified all the same, which the store does idempotently.
  const Time now = or_system(Now)();
  // The existing-candidate lookup runs only after the pull, so even a repeated request
  // re-downloads and re-verifies the artifact.
  auto found = existing(*Store, req);
  if (found) return restage(std::move(found->Candidate), actor, now);
  // A lookup error other than not_found is returned as it is, and nothing is saved.
  if (!found.error().is(ErrorKind::not_found)) return found;
  store::Candidate c;
  c.ID = CandidateID(req.TargetID, req.SHA256, req.ConfigurationSHA256);
  c.TargetID = target->id;
  c.Host = host->id;
  c.Service = target->service;
  c.Package = target->package;
  c.Version = req.Version;
  c.Filename = *filename;
  c.Digest = req.SHA256;
  c.ConfigurationDigest = req.ConfigurationSHA256;
  c.ArtifactPath = pulled->ArtifactPath;
  c.Manifest = std::move(pulled->Manifest);
  c.ApproveForwardOnly = manifest->ApproveForwardOnly;
  c.CreatedAt = now;
  // Unlike a restaging or a build staging, this audit identifier is derived from the candidate
  // identifier, not drawn at random.
  const store::Audit audit{"audit-" + c.ID, std::string(actor), "candidate.pull", "target", target->id,
                           std::string(kPullSummary), now};
  if (auto saved = Store->SaveCandidate(c, audit); !saved) {
    // The gate serialises this process only: another process (the command beside the server)
    // may have recorded the same candidate meanwhile.
    if (saved.error().is(ErrorKind::conflict)) {
      // If re-reading the competing candidate fails, the original save error is returned, not the
      // read error.
      if (auto again = existing(*Store, req)) return again;
    }
    return fail(saved.error());
  }
  // Only a newly saved candidate is reported as "staged".
  return StageResult{std::move(c), std::string(kStaged)};
}

}  // namespace vost::candidates
