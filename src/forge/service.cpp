/*
 * Handle runs Accept and then Continue on a push delivery. Accept authenticates the body against
 * the source's webhook secret, checks that the push is for the source's repository from a trusted
 * sender, and derives a job ID and idempotency key from the source ID and body. Continue then
 * reads the forge token, returns any job already queued for the key, and otherwise checks the
 * commit, contract, profile, expanded plan and triggers. It archives the source, enqueues the job
 * with its audit, and posts a pending status, updating stage before each step. BuildStatus and
 * GitHTTP recover the source from a job's idempotency key through job_source.
 */
#include "forge/service.hpp"

#include <algorithm>

#include "eventstream/event.hpp"
#include "forge/client.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"

namespace vost::forge {
namespace {

// This gives fail's result an explicit return type, so it can be returned from a function of any
// Result type.
std::unexpected<Error> refuse(const char* message, ErrorKind kind) { return fail(message, kind); }

const inventory::PackageSource* find_source(const inventory::Inventory& inv, std::string_view id) {
  for (const auto& s : inv.package_sources)
    if (s.id == id) return &s;
  return nullptr;
}

// The profile a repository contract selects: {"profile": {"id", "sha256"}}; other keys are
// the expander's business.
struct ProfileReference {
  std::string ID;
  std::string SHA256;
};

Result<ProfileReference> profile_reference(std::string_view contract) {
  constexpr const char* kInvalid = "repository build profile reference is invalid";
  auto v = json::parse(contract);
  // Only "profile" is read here; the contract as a whole goes to the expander unchanged.
  if (!v || !v->is_object()) return refuse(kInvalid, ErrorKind::invalid);
  auto* profile = v->get_object().if_contains("profile");
  if (!profile || !profile->is_object()) return refuse(kInvalid, ErrorKind::invalid);
  auto* id = profile->get_object().if_contains("id");
  auto* sha = profile->get_object().if_contains("sha256");
  // The id must be a nonempty string, and sha256 must pass encoding::is_digest.
  if (!id || !id->is_string() || id->get_string().empty() || !sha || !sha->is_string() ||
      !encoding::is_digest(sha->get_string()))
    return refuse(kInvalid, ErrorKind::invalid);
  return ProfileReference{std::string(id->get_string()), std::string(sha->get_string())};
}

// Labels as the store keeps them: sorted, each once.
std::vector<std::string> label_set(std::vector<std::string> labels) {
  // For example, {"b","a","b"} becomes {"a","b"}.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// The source a job was queued under: its idempotency key begins with that source's ID and
// ":". Two sources may name the same owner and repository on different forges, so the
// repository alone cannot tell them apart; it must still be the source's own.
const inventory::PackageSource* job_source(const inventory::Inventory* inv, const store::BuildJob& job) {
  // The key is split at its first colon: "shop:3fa9…" names the source "shop".
  const auto colon = job.IdempotencyKey.find(':');
  if (!inv || colon == std::string::npos) return nullptr;
  const auto* source = find_source(*inv, std::string_view(job.IdempotencyKey).substr(0, colon));
  // The job's repository must still be the source's owner/repository in the current inventory.
  if (!source || job.Repository != source->owner + "/" + source->repository) return nullptr;
  return source;
}

// Statuses are only worth posting while the build has not finished: a redelivered push
// must not turn a finished build's success or failure back into "pending".
bool unfinished(const store::BuildJob& job) { return job.Status == "queued" || job.Status == "leased"; }

}  // namespace

Service::Service(ServiceConfig config) : c_(std::move(config)) {
  // Now defaults through or_system when no clock is given.
  c_.Now = or_system(std::move(c_.Now));
  if (!c_.HTTP) {
    // own_http_ owns a client built here, and c_.HTTP points at it.
    own_http_ = std::make_shared<const httpclient::Client>();
    c_.HTTP = own_http_.get();
  }
  if (!c_.Expand)
    c_.Expand = [this](const std::stop_token& stop, std::string_view contract, const inventory::BuildProfile& profile) {
      return ExpandWithAgent(stop, contract, profile);
    };
}

void Service::post_pending(const std::stop_token& stop, const Client& forge, const store::BuildJob& job,
                           bool queued) const {
  // queued is true only for a job created by this delivery, which is posted without checking its
  // status.
  if (!queued && !unfinished(job)) return;
  // A failed post is only logged; the caller's result is unchanged.
  if (auto st = forge.PostStatus(job.Commit, "pending", "Vost build queued", stop); !st)
    errorlog::Report("forge pending status not posted", st.error());
}

Result<Intake> Service::Handle(const std::stop_token& stop, std::string_view source_id, std::string_view event,
                               std::string_view signature, std::string_view body) const {
  auto delivery = Accept(source_id, event, signature, body);
  if (!delivery) return fail(delivery.error());
  std::string stage;
  // Handle discards stage; Continue called directly lets the caller see which step failed.
  return Continue(stop, *delivery, stage);
}

Result<Delivery> Service::Accept(std::string_view source_id, std::string_view event, std::string_view signature,
                                 std::string_view body) const {
  // 1. The delivery is signed by a configured source.
  constexpr const char* kUnauthorized = "forge event is not authorized";
  const inventory::Snapshot inv = c_.Inventory.Current();
  const inventory::PackageSource* source = inv ? find_source(*inv, source_id) : nullptr;
  // A missing store, any event other than "push", and an empty or oversized body are all refused
  // as unauthorized before any secret is read.
  if (!source || !source->webhook_secret_file || !c_.Store || event != "push" || body.empty() ||
      body.size() > kMaxPushBytes)
    return refuse(kUnauthorized, ErrorKind::unauthenticated);
  auto secret = ReadSecret(*source->webhook_secret_file);
  // The signature is checked over the raw body before any byte of it is parsed.
  if (!secret || !VerifySignature(*secret, signature, body)) return refuse(kUnauthorized, ErrorKind::unauthenticated);

  // 2. For the source's own repository, from a trusted sender.
  constexpr const char* kForeign = "forge event source does not match its authority";
  auto push = DecodePush(body);
  // binary_search needs trusted_senders to be sorted. After must be a Git object name and Ref must
  // start with "refs/".
  if (!push || push->Owner != source->owner || push->Repository != source->repository ||
      !std::binary_search(source->trusted_senders.begin(), source->trusted_senders.end(), push->Sender) ||
      !encoding::is_git_object_name(push->After) || !push->Ref.starts_with("refs/"))
    return refuse(kForeign, ErrorKind::forbidden);

  // A redelivered body maps to the job it queued before: find it before any forge call or
  // download.
  const std::string delivery = crypto::sha256_hex(std::string(source->id) + '\0' + std::string(body));
  return Delivery{inv, source, std::move(*push), "job-" + delivery.substr(0, 32), source->id + ":" + delivery};
}

Result<Intake> Service::Continue(const std::stop_token& stop, const Delivery& d, std::string& stage) const {
  // Both source and the profile looked up later point into this snapshot, which lives in the
  // Delivery.
  const inventory::Snapshot& inv = d.Inventory;
  const inventory::PackageSource* source = d.Source;
  const Push* push = &d.Event;
  const std::string& job_id = d.JobID;
  const std::string& idempotency_key = d.IdempotencyKey;

  // 3. The source's forge authority.
  stage = "forge authority";
  auto token = source->forge_token_file ? ReadSecret(*source->forge_token_file) : Result<std::string>(fail(""));
  if (!token) return refuse("forge read authority is unavailable", ErrorKind::unavailable);
  auto forge = Client::New(*c_.HTTP, source->base_url, source->owner, source->repository, std::move(*token), c_.Bounds);
  if (!forge) return fail(forge.error());

  stage = "known job";
  // A job found by ID counts only when its key also matches. A mismatched job falls through to a
  // full intake, not_found goes on, and any other store error fails.
  if (auto known = c_.Store->BuildJob(job_id); known && known->IdempotencyKey == idempotency_key) {
    post_pending(stop, *forge, *known, false);
    return Intake{std::move(*known), "none"};
  } else if (!known && !known.error().is(ErrorKind::not_found)) {
    return fail(known.error());
  }

  // 4. The pushed commit and its tree.
  stage = "commit";
  auto commit = forge->Commit(push->After, stop);
  if (!commit) return fail(commit.error());
  // The forge must report back exactly the pushed commit, and a tree that is a valid object name.
  if (commit->SHA != push->After || !encoding::is_git_object_name(commit->Tree))
    return refuse("forge commit identity is invalid", ErrorKind::invalid);

  // 5-6. The repository's contract selects an approved profile by id and exact digest.
  stage = "contract";
  // The contract is read at the pushed commit, not at the branch head.
  auto contract = forge->Contents(kContractPath, push->After, stop);
  if (!contract) {
    // Cancellation stays unwrapped so callers can recognise it by kind.
    if (contract.error().is(ErrorKind::cancelled)) return fail(contract.error());
    return fail(contract.error().wrapped("forge project contract is invalid"));
  }
  auto reference = profile_reference(*contract);
  if (!reference) return fail(reference.error());
  const inventory::BuildProfile* profile = inv->FindBuildProfile(reference->ID);
  // Both the profile ID and its exact digest must match the inventory; a known ID with another
  // digest is forbidden.
  if (!profile || profile->sha256 != reference->SHA256)
    return refuse("repository selected an unapproved build profile", ErrorKind::forbidden);

  // 7. The plan under that profile.
  stage = "plan";
  auto plan = c_.Expand(stop, *contract, *profile);
  if (!plan) {
    if (plan.error().is(ErrorKind::cancelled)) return fail(plan.error());
    return fail(plan.error().wrapped("repository build plan is invalid"));
  }
  // The plan must name a project, carry the approved profile's digest and a valid plan digest, and
  // hold JSON that parses.
  if (plan->ProfileDigest != profile->sha256 || plan->Project.empty() || !encoding::is_digest(plan->PlanDigest) ||
      !json::parse(plan->Plan))
    return refuse("repository build plan is invalid", ErrorKind::invalid);

  // 8. The plan's triggers select the pushed ref.
  stage = "triggers";
  if (!Triggered(push->Ref, plan->Branches, plan->Tags))
    return refuse("forge event does not match project triggers", ErrorKind::forbidden);

  // 9. The source tree, captured before the job exists.
  stage = "archive";
  // The archive is stored in the CAS before the job exists, and its digest and size go into the
  // job.
  auto archive = forge->Archive(push->After, c_.CAS, stop);
  if (!archive) return fail(archive.error());

  // 10-12. The job and its audit, enqueued once per delivery.
  stage = "enqueue";
  const Time now = c_.Now();
  store::BuildJob job;
  job.ID = job_id;
  job.IdempotencyKey = idempotency_key;
  job.Project = plan->Project;
  job.Repository = source->owner + "/" + source->repository;
  job.Ref = push->Ref;
  job.Commit = push->After;
  job.Tree = commit->Tree;
  job.SourceDigest = archive->Digest;
  job.SourceSize = archive->Size;
  job.ProfileDigest = plan->ProfileDigest;
  job.PlanDigest = plan->PlanDigest;
  job.Plan = plan->Plan;
  // Labels are sorted and deduplicated to match how the store keeps them.
  job.RequiredLabels = label_set(plan->RequiredLabels);
  job.Status = "queued";
  job.CreatedAt = now;
  job.UpdatedAt = now;
  store::Audit audit{.ID = "audit-" + job.ID,
                     .ActorID = "forge:" + push->Sender,
                     .Action = "build.enqueue",
                     .ResourceType = "build_job",
                     .ResourceID = job.ID,
                     .Summary = "An authenticated trusted forge event queued an exact build plan.",
                     .CreatedAt = now};
  auto enqueued = c_.Store->EnqueueBuild(job, audit);
  if (!enqueued) return fail(enqueued.error());

  // 13. A job queued now is announced once.
  if (enqueued->Created)
    eventstream::Emit(c_.Events.get(), "build", eventstream::kBuildSchema, "build-" + job.ID + "-queued", job.ID, now,
                      eventstream::Build{.JobID = job.ID,
                                         .Project = job.Project,
                                         .Repository = job.Repository,
                                         .Commit = job.Commit,
                                         .Tree = job.Tree,
                                         .ProfileSHA256 = job.ProfileDigest,
                                         .PlanSHA256 = job.PlanDigest,
                                         .Phase = "queue",
                                         .Outcome = "queued"});

  // 14. A status failure never undoes the enqueue.
  stage = "pending status";
  // A job that already existed reports "none" and gets a status only while it is still queued or
  // leased.
  post_pending(stop, *forge, enqueued->Job, enqueued->Created);
  return Intake{std::move(enqueued->Job), enqueued->Created ? "queued" : "none"};
}

Status Service::BuildStatus(const std::stop_token& stop, const store::BuildJob& job, std::string_view state,
                            std::string_view description) const {
  const inventory::Snapshot inv = c_.Inventory.Current();
  // The source comes from the job's idempotency key and must still own the job's repository.
  const auto* source = job_source(inv.get(), job);
  if (!source) return fail("forge status repository is not authorized", ErrorKind::forbidden);
  // Here a missing token file is reported as invalid, not as unavailable as on the other paths.
  if (!source->forge_token_file) return fail("secret path is invalid", ErrorKind::invalid);
  auto token = ReadSecret(*source->forge_token_file);
  if (!token) return fail(token.error());
  auto forge = Client::New(*c_.HTTP, source->base_url, source->owner, source->repository, std::move(*token), c_.Bounds);
  if (!forge) return fail(forge.error());
  return forge->PostStatus(job.Commit, state, description, stop);
}

Result<httpclient::Stream> Service::GitHTTP(const std::stop_token& stop, const GitRequest& request,
                                            httpclient::BodyReader body, const store::BuildJob& job) const {
  const inventory::Snapshot inv = c_.Inventory.Current();
  const auto* source = job_source(inv.get(), job);
  // The job's authority is checked before the request itself.
  if (!source || !source->forge_token_file) return fail("leased repository is not authorized", ErrorKind::forbidden);
  if (auto st = CheckGitRequest(request); !st) return fail(st.error());
  auto token = ReadSecret(*source->forge_token_file);
  if (!token) return fail("forge read authority is unavailable", ErrorKind::unavailable);
  auto forge = Client::New(*c_.HTTP, source->base_url, source->owner, source->repository, std::move(*token), c_.Bounds);
  if (!forge) return fail(forge.error());
  // The configured MaxGitResponseBytes is the bound on the forge's answer body.
  return forge->Git(request, std::move(body), c_.MaxGitResponseBytes, stop);
}

}  // namespace vost::forge
