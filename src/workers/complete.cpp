// Completion: a success is accepted only when its receipt proves the exact leased plan, built
// by this worker with the plan's toolchains, and both pieces of evidence verify in the blob
// store; a failure only when its receipt names the leased build and carries no evidence.
#include <algorithm>

#include "buildreceipt/receipt.hpp"
#include "eventstream/log.hpp"
#include "platform/crypto.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"
#include "workers/internal.hpp"
#include "workers/workers.hpp"

namespace vost::workers {

using namespace detail;
namespace bj = boost::json;

namespace {

constexpr std::string_view kStale = "worker completion is stale or invalid";
constexpr std::string_view kMismatch = "worker receipt does not match its leased build";
constexpr std::string_view kFailureMismatch = "worker failure receipt does not match its leased build";
constexpr std::string_view kEvidence = "worker receipt references unavailable CAS evidence";
// The longest a commit status post may run after the answer; the forge client's own deadline
// is shorter.
constexpr std::chrono::minutes kStatusDeadline{2};

// What a receipt is held to in the job's plan. Keys the plan does not carry read as empty.
struct Plan {
  std::string ArtifactName;
  std::vector<std::string> WorkerLabels;
  std::vector<buildreceipt::Toolchain> Toolchains;
  std::vector<std::string> Steps;  // sorted
};

const bj::value* member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

bool text(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = member(o, key);
  if (!v || !v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Each element an object; read gives false for one of the wrong shape.
template <class Read>
bool each_object(const bj::object& o, std::string_view key, Read read) {
  const bj::value* v = member(o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const auto& item : v->get_array())
    if (!item.is_object() || !read(item.get_object())) return false;
  return true;
}

Result<Plan> read_plan(std::string_view raw) {
  auto parsed = json::parse(raw);
  if (!parsed || !parsed->is_object()) return fail("build plan is unreadable", ErrorKind::invalid);
  const bj::object& o = parsed->get_object();
  Plan p;
  const bj::value* artifact = member(o, "artifact");
  bool ok = artifact && artifact->is_object() && text(artifact->get_object(), "name", p.ArtifactName);
  if (const bj::value* labels = member(o, "worker_labels")) {
    ok = ok && labels->is_array();
    if (labels->is_array())
      for (const auto& l : labels->get_array()) {
        ok = ok && l.is_string();
        if (l.is_string()) p.WorkerLabels.emplace_back(l.get_string());
      }
  }
  ok = ok && each_object(o, "toolchains", [&](const bj::object& t) {
         buildreceipt::Toolchain tc;
         if (!text(t, "name", tc.Name) || !text(t, "version", tc.Version) || !text(t, "sha256", tc.SHA256))
           return false;
         p.Toolchains.push_back(std::move(tc));
         return true;
       });
  ok = ok && each_object(o, "steps", [&](const bj::object& s) {
         std::string name;
         if (!text(s, "name", name)) return false;
         p.Steps.push_back(std::move(name));
         return true;
       });
  if (!ok) return fail("build plan is unreadable", ErrorKind::invalid);
  std::sort(p.Steps.begin(), p.Steps.end());
  return p;
}

bool same_toolchains(const std::vector<buildreceipt::Toolchain>& a, const std::vector<buildreceipt::Toolchain>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Name == y.Name && x.Version == y.Version && x.SHA256 == y.SHA256;
  });
}

template <class R>
bool names_build(const R& r, const store::BuildJob& job, const store::Worker& worker) {
  return r.Repository == job.Repository && r.Commit == job.Commit && r.Tree == job.Tree &&
         r.ProfileSHA256 == job.ProfileDigest && r.PlanSHA256 == job.PlanDigest && r.WorkerID == worker.ID;
}

// An empty receipt label set is accepted exactly when the worker has no labels: the labels
// must equal the worker's.
vost::Status matches_plan(const store::BuildJob& job, const store::Worker& worker, const Completion& c) {
  auto mismatch = [] { return fail(std::string(kMismatch), ErrorKind::invalid); };
  auto receipt = buildreceipt::Decode(c.Receipt);
  auto plan = read_plan(job.Plan);
  if (!receipt || !plan) return mismatch();
  const auto& r = *receipt;
  const bool covers_plan_labels = std::all_of(plan->WorkerLabels.begin(), plan->WorkerLabels.end(), [&](const auto& l) {
    return std::find(r.WorkerLabels.begin(), r.WorkerLabels.end(), l) != r.WorkerLabels.end();
  });
  if (r.ArtifactName != plan->ArtifactName || r.WorkerLabels != worker.Labels || !covers_plan_labels ||
      !same_toolchains(r.Toolchains, plan->Toolchains) || r.SuccessfulGates != plan->Steps)
    return mismatch();
  if (!names_build(r, job, worker) || r.ArtifactSHA256 != c.ArtifactSHA256 || r.SBOMSHA256 != c.SBOMSHA256)
    return mismatch();
  return {};
}

vost::Status names_failure(const store::BuildJob& job, const store::Worker& worker, const Completion& c) {
  auto receipt = buildreceipt::DecodeFailure(c.Receipt);
  if (!receipt || !names_build(*receipt, job, worker) || !c.ArtifactSHA256.empty() || !c.SBOMSHA256.empty() ||
      !bytes(c.Failure, 1, 1024))
    return fail(std::string(kFailureMismatch), ErrorKind::invalid);
  return {};
}

}  // namespace

vost::Status Service::Complete(const std::stop_token& stop, const store::Worker& worker, const Completion& c) const {
  if (!Store || !IsSecret(kLeasePrefix, c.LeaseToken) || !bytes(c.AttemptID, 1, 64))
    return fail("worker completion is invalid", ErrorKind::invalid);
  auto attempt = Store->BuildAttempt(c.AttemptID);
  if (!attempt) return fail(std::string(kStale) + ": " + attempt.error().message, ErrorKind::stale);
  if (attempt->WorkerID != worker.ID || attempt->Status != "leased") return fail(std::string(kStale), ErrorKind::stale);

  const Time clock = or_system(Now)();
  const Time now = whole_seconds(clock);
  const std::string lease_digest = crypto::sha256_bytes(c.LeaseToken);
  // The lease must be live before any blob is hashed, so that a stale completion costs nothing.
  auto job = Store->AuthorizedBuildLease(c.AttemptID, worker.ID, lease_digest, now);
  if (!job) return fail(std::string(kStale), ErrorKind::stale);

  std::int64_t artifact_size = 0;
  if (c.Succeeded) {
    if (auto st = matches_plan(*job, worker, c); !st) return st;
    // Open re-hashes each blob whole: what the receipt names is what is stored.
    auto artifact = CAS.Open(c.ArtifactSHA256);
    if (!artifact) return fail(std::string(kEvidence), ErrorKind::invalid);
    if (!CAS.Open(c.SBOMSHA256)) return fail(std::string(kEvidence), ErrorKind::invalid);
    artifact_size = artifact->blob().Size;
  } else if (auto st = names_failure(*job, worker, c); !st) {
    return st;
  }

  auto audit_id = new_id(or_system(Random), "audit");
  if (!audit_id) return fail(audit_id.error());
  store::Audit audit{*audit_id,
                     worker.ID,
                     c.Succeeded ? "build.succeeded" : "build.failed",
                     "build_attempt",
                     c.AttemptID,
                     c.Succeeded ? "The worker reported a verified build." : "The worker reported a failed build.",
                     now};
  store::BuildCompletion done{lease_digest, c.Receipt, c.ArtifactSHA256, c.SBOMSHA256, c.Failure, now};
  if (auto st = Store->CompleteBuild(c.AttemptID, worker.ID, c.Succeeded, done, audit); !st) return st;

  // The outcome is stored; what follows reports it and never undoes it.
  const std::string outcome = c.Succeeded ? "succeeded" : "failed";
  auto event = build_event(*job, c.AttemptID, worker.ID, outcome);
  event.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock - attempt->StartedAt).count();
  eventstream::Emit(Events.get(), "build", eventstream::kBuildSchema, "build-" + c.AttemptID + "-completed", job->ID,
                    now, event);
  if (c.Succeeded)
    eventstream::Emit(Events.get(), "artifact", eventstream::kArtifactSchema, "artifact-" + c.AttemptID, job->ID, now,
                      eventstream::Artifact{job->ID, c.AttemptID, c.ArtifactSHA256, c.SBOMSHA256, artifact_size});
  if (!Status) return {};
  // The worker hears its answer without waiting for the forge; a failed post is logged.
  auto post = [report = Status, job = *job, state = std::string(c.Succeeded ? "success" : "failure"),
               description = "Vost build " + outcome](std::stop_token stop) {
    if (auto st = report(stop, job, state, description); !st)
      errorlog::Report("build status not posted", st.error());
  };
  if (!Tasks) {
    post(stop);
  } else if (auto st = Tasks->Start("", kStatusDeadline, std::move(post)); !st) {
    errorlog::Report("build status not posted", st.error());
  }
  return {};
}

}  // namespace vost::workers
