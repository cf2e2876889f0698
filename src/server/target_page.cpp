/*
 * Builds the target detail page. targetPage resolves the target and its host from the inventory,
 * requires a principal and a CSRF token, and observes the host live. It then fills the view from
 * store reads, each passed through logged so a failed read only empties its section. The snapshot
 * and candidates go to reviewTarget, and past operations go to explainOperation. verifiedBuilds
 * walks recent succeeded build jobs, keeps those CheckBuild accepts whose artifact blob exists,
 * and sizes each with byte_size.
 */
#include "server/target_page.hpp"

#include <cstdio>

#include "candidates/stager.hpp"
#include "cas/store.hpp"
#include "inventory/inventory.hpp"
#include "platform/errorlog.hpp"
#include "platform/timefmt.hpp"
#include "server/app.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/notices.hpp"
#include "server/passkeys_page.hpp"
#include "web/authhttp/form.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "targets/policy.hpp"

namespace vost::server {

namespace {

// Row limits per section; only the newest rows the store returns within each limit appear.
constexpr int kCandidateLimit = 20;
constexpr int kOperationLimit = 20;
constexpr int kRevisionLimit = 50;
// Only the 100 most recent build jobs are scanned, so an older verified build does not appear.
constexpr int kBuildLimit = 100;

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string byte_size(std::int64_t n) {
  // For example, 1023 gives "1023 B", 1536 gives "1.5 KiB", and 1048576 divides once more to give
  // "1.0 MiB".
  if (n < 1024) return std::to_string(n) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) v /= 1024, ++u;
  char out[32];
  std::snprintf(out, sizeof out, "%.1f %s", v, units[u]);
  return out;
}

// The notice, and the package form's values a refused staging sent back.
void query_values(const httpserver::Request& req, ui::ServiceDetailView& v) {
  // The notice is taken before the query is parsed, so it shows even when the query is malformed.
  v.Message = noticeOf(req);
  authhttp::Form query;
  if (!authhttp::ParseQuery(req.query, query)) return;
  // Each echoed value is cut to at most 128 bytes before it is put back into the form.
  auto kept = [&](std::string_view field) { return std::string(query.Get(field).substr(0, 128)); };
  v.PackageVersion = kept("version");
  v.PackageSHA256 = kept("sha256");
  v.PackageConfiguration = kept("configuration_sha256");
}

// A section whose read failed is left empty; the failure goes to the error log.
template <class T>
Result<T> logged(Result<T> read, std::string_view what, const std::string& target_id, std::string_view request_id) {
  // The result passes through unchanged; only the logged error is wrapped with the target id.
  if (!read) errorlog::Report(what, read.error().wrapped("target " + target_id), request_id);
  return read;
}

}  // namespace

std::vector<ui::VerifiedBuildView> verifiedBuilds(const App& app, const inventory::Target& target,
                                                  std::string_view request_id) {
  std::vector<ui::VerifiedBuildView> out;
  // Without a candidate service, no build jobs are read at all.
  if (!app.Candidates) return out;
  auto jobs = logged(app.Store->BuildJobs(kBuildLimit), "target page build jobs failed", target.id, request_id);
  if (!jobs) return out;
  // Presence and size come from the file system: hashing every eligible artifact on every view
  // would read up to the whole store per page. Staging verifies the blob whole.
  const cas::Store blobs(app.Candidates->CandidateRoot);
  for (const auto& job : *jobs) {
    if (job.Status != "succeeded") continue;
    auto build = app.Candidates->CheckBuild(target, job.ID);
    if (!build) {
      // Invalid and not_found are expected refusals and are skipped silently; any other error is
      // logged.
      if (!build.error().is(ErrorKind::invalid) && !build.error().is(ErrorKind::not_found))
        errorlog::Report("target page build check failed", build.error().wrapped("job " + job.ID), request_id);
      continue;
    }
    auto blob = blobs.Stat(build->ArtifactSHA256);
    if (!blob) {
      if (!blob.error().is(ErrorKind::not_found))
        errorlog::Report("target page artifact lookup failed", blob.error().wrapped("job " + job.ID), request_id);
      continue;  // an artifact that is gone cannot be staged
    }
    // Positional fields: job, version, filename, digest, formatted size, commit, and completion
    // time.
    out.push_back({job.ID, build->Version, build->Filename, build->ArtifactSHA256, byte_size(blob->Size),
                   job.Commit, timefmt::rfc3339(build->Attempt.CompletedAt)});
  }
  return out;
}

void targetPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w) {
  const inventory::Inventory* inv = InventoryOf(app, req);
  // A missing inventory gives the same 404 as an unknown target or host.
  const inventory::Target* target = inv ? inv->FindTarget(req.path_value("target")) : nullptr;
  const inventory::Host* host = target ? inv->FindHost(target->host_id) : nullptr;
  if (!target || !host) return httpserver::text_error(w, 404, "404 page not found");
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  if (!principal || !token) return httpserver::text_error(w, 503, "session unavailable");
  // Taken from the X-Request-ID header already set on the response, so log entries match it.
  const std::string request_id(w.headers().get("X-Request-ID"));

  // The request's stop signal is passed along; a cancelled observation is not logged but still
  // leaves the snapshot null.
  auto observed = app.Hosts.Observe(req.stop, *host, target->id);
  if (!observed && !observed.error().is(ErrorKind::cancelled))
    errorlog::Report("target page observation failed", observed.error().wrapped("target " + target->id), request_id);
  const host::Snapshot* snapshot = observed ? &*observed : nullptr;

  ui::ServiceDetailView v;
  v.DisplayName = principal->User.DisplayName;
  v.PasskeysShort = passkeysShort(app, req, principal->User.ID);
  v.CSRF = std::move(*token);
  v.TargetID = target->id;
  v.Environment = target->environment;
  // A failed policy lookup shows an empty policy.
  v.ActivationPolicy = targets::EffectiveTargetPolicy(app.Store, *target).value_or(std::string());
  v.Host = host->id;
  v.HostName = host->name;
  v.Service = target->service;
  v.Package = target->package;
  v.ArtifactPattern = target->artifact_pattern;
  query_values(req, v);
  v.PolicyChangeAllowed = target->environment != "production";

  // not_found means no succeeded activation yet; it is not logged, and a null pointer goes to
  // reviewTarget.
  auto last = app.Store->LatestSucceededActivation(target->id);
  if (!last && !last.error().is(ErrorKind::not_found))
    errorlog::Report("target page activation lookup failed", last.error().wrapped("target " + target->id), request_id);
  // The candidates result is passed even when it failed; reviewTarget then leaves the candidate
  // list and risk as set from the snapshot.
  reviewTarget(v, snapshot,
               logged(app.Store->CandidatesByTarget(target->id, kCandidateLimit), "target page candidates failed",
                      target->id, request_id),
               last ? &*last : nullptr);

  if (auto ops = logged(app.Store->OperationsByTarget(target->id, kOperationLimit), "target page operations failed",
                        target->id, request_id))
    for (const auto& op : *ops) v.Operations.push_back(explainOperation(op, snapshot));

  if (auto revisions = logged(app.Store->ConfigurationRevisions(target->id, kRevisionLimit),
                              "target page revisions failed", target->id, request_id))
    for (const auto& r : *revisions)
      v.Configurations.push_back({r.Digest, r.BaseDigest, r.CreatorID, timefmt::rfc3339(r.CreatedAt), false});

  // Verified builds are filled last and do not depend on the snapshot.
  v.VerifiedBuilds = verifiedBuilds(app, *target, request_id);

  renderView(w, req, v, ui::RenderTarget);
}

}  // namespace vost::server
