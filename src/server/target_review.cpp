// The target page's judgement: release summaries, candidate readiness, promotion risk and
// operation explanations. Pure functions of what the handler gathered.
#include <cstddef>

#include "approval/payload.hpp"
#include "operations/rules.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "server/respond.hpp"
#include "server/target_page.hpp"

namespace vost::server {

namespace {

// One character, but three bytes in UTF-8.
constexpr std::string_view kEllipsis = "…";

// A UTF-8 continuation byte has the form 10xxxxxx.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by counting bytes that are not continuations; "é" (two bytes) counts as one.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!continuation(c)) ++n;
  return n;
}

// The first n characters; a character is never split.
std::string_view first_characters(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    // Stops at the first byte of character n+1; for example, "abcdef" with n 3 gives "abc". A
    // string with n or fewer characters is returned whole.
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string_view last_element(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string staged_at(const store::Candidate& c) {
  // A zero staging time falls back to the creation time.
  return timefmt::rfc3339(c.StagedAt == Time{} ? c.CreatedAt : c.StagedAt);
}

// The build job a candidate's manifest names; package imports have none.
std::string candidate_job(std::string_view manifest) {
  auto doc = json::parse(manifest);
  const auto* o = doc ? doc->if_object() : nullptr;
  const auto* source = o ? o->if_contains("source") : nullptr;
  const auto* job = o ? o->if_contains("job_id") : nullptr;
  // A job id is returned only when "source" is "vost_cas" and "job_id" is a string; malformed JSON
  // or anything else gives an empty string.
  if (!source || !source->is_string() || source->get_string() != "vost_cas" || !job || !job->is_string()) return {};
  return std::string(job->get_string());
}

// The commit a build candidate's manifest records, shortened; package imports have none.
std::string candidate_source(std::string_view manifest) {
  constexpr std::string_view kImported = "verified package import";
  auto doc = json::parse(manifest);
  if (!doc || !doc->is_object()) return std::string(kImported);
  const auto* receipt = doc->get_object().if_contains("receipt");
  if (!receipt || !receipt->is_object()) return std::string(kImported);
  const auto* commit = receipt->get_object().if_contains("commit");
  // A commit shorter than 12 characters is treated as an import; a 40-character commit shows its
  // first 12.
  if (!commit || !commit->is_string() || commit->get_string().size() < 12) return std::string(kImported);
  return std::string(std::string_view(commit->get_string()).substr(0, 12));
}

std::string approved_active_release(std::string_view payload) {
  auto decoded = approval::Decode(payload);
  // An undecodable payload gives an empty release.
  return decoded ? decoded->ActiveRelease : std::string();
}

}  // namespace

// Traced: "" gives "None recorded", "/releases/v1.2/" gives "v1.2", "sha256-" plus 64 hex
// characters (71) gives 19 characters and "…", and a 45-character plain name gives 39 and "…".
std::string releaseSummary(std::string_view release) {
  if (release.empty()) return "None recorded";
  const std::string_view name = last_element(release);
  const std::size_t n = characters(name);
  if (n <= 6) return std::string(name);
  if (name.starts_with("sha256-")) {
    if (n < 20) return std::string(name);
    return std::string(first_characters(name, 19)) + std::string(kEllipsis);
  }
  if (n > 40) return std::string(first_characters(name, 39)) + std::string(kEllipsis);
  return std::string(name);
}

bool candidateIsReady(const store::Candidate& c, std::string_view active_digest, std::string_view active_configuration,
                      const store::Operation* latest_activation) {
  // The candidate is not ready only when both the artifact and the configuration match what runs
  // now.
  if (c.Digest == active_digest && c.ConfigurationDigest == active_configuration) return false;
  return operations::StagedAfter(c, latest_activation);
}

void reviewTarget(ui::ServiceDetailView& v, const host::Snapshot* snapshot,
                  const Result<std::vector<store::Candidate>>& candidates,
                  const store::Operation* latest_activation) {
  // Defaults for an unobservable host; the snapshot branch below overwrites them.
  v.Status = "unavailable";
  v.Risk = "Blocked";
  v.RiskReason = "The managed host could not be observed. Production is unchanged.";
  v.ActiveDisplay = releaseSummary({});
  v.PreviousDisplay = releaseSummary({});
  if (snapshot) {
    v.Active = snapshot->ActiveRelease;
    v.Previous = snapshot->PreviousRelease;
    v.ActiveConfiguration = snapshot->ActiveConfigurationDigest;
    v.PreviousConfiguration = snapshot->PreviousConfigurationDigest;
    v.Consistent = snapshot->Consistent;
    v.Status = snapshot->Disposition;
    v.ActiveDisplay = releaseSummary(v.Active);
    v.PreviousDisplay = releaseSummary(v.Previous);
    // Rollback needs a recorded previous release and no rollback barrier.
    v.RollbackAvailable = !v.Previous.empty() && !snapshot->RollbackBlocked;
    // Only the reason changes; Risk stays "Blocked" while the host is inconsistent.
    if (!v.Consistent) v.RiskReason = "Host reconciliation is unsettled. Resolve drift before promotion.";
  }
  // With failed candidates, the list stays empty and the risk stays as set above.
  if (!candidates) return;

  const std::string active_digest = releaseDigest(v.Active).value_or(std::string());
  const store::Candidate* ready = nullptr;
  for (const auto& c : *candidates) {
    // Every loaded candidate is listed. The eighth field is true when the candidate was not staged
    // after the latest activation.
    v.Candidates.push_back({c.ID, c.Version, c.Digest, c.ConfigurationDigest, timefmt::rfc3339(c.CreatedAt),
                            c.ApproveForwardOnly, staged_at(c),
                            !operations::StagedAfter(c, latest_activation), candidate_job(c.Manifest)});
    // The first ready candidate in store order is chosen.
    if (!ready && candidateIsReady(c, active_digest, v.ActiveConfiguration, latest_activation)) ready = &c;
  }
  const bool settled = snapshot && snapshot->Consistent;
  if (!ready) {
    // When the host is unsettled, the unobservable or unsettled reason is kept instead.
    if (settled) v.RiskReason = "No verified candidate differs from the active release and configuration.";
    return;
  }
  v.ReadyCandidateID = ready->ID;
  v.ReadyCandidateVersion = ready->Version;
  v.ReadyCandidateDigest = ready->Digest;
  v.ReadyCandidateConfiguration = ready->ConfigurationDigest;
  v.ReadyConfigurationChange =
      ready->ConfigurationDigest == v.ActiveConfiguration ? "Unchanged" : "Changed and requires review";
  v.ReadyCandidateSource = candidate_source(ready->Manifest);
  v.ReadyCandidateStagedAt = staged_at(*ready);
  // The ready candidate is shown even on an unsettled host, but Risk stays "Blocked".
  if (!settled) return;

  // Later checks outweigh earlier ones: the last that applies gives the reason.
  v.Risk = "Ready";
  v.RiskReason = "Verification is complete, host state is settled, and a distinct rollback release is recorded.";
  if (v.Previous.empty()) {
    v.Risk = "Review";
    v.RiskReason = "This target has no recorded previous release; automatic restoration has a narrower boundary.";
  }
  if (snapshot->RollbackBlocked) {
    v.Risk = "Review";
    v.RiskReason = "The current host state records a rollback barrier: " + snapshot->RollbackBlockReason;
  }
  if (ready->ConfigurationDigest != v.ActiveConfiguration) {
    v.Risk = "Review";
    v.RiskReason = "The candidate changes configuration as well as application bytes.";
  }
  // For example, a forward-only candidate that also changes configuration ends with the
  // forward-only reason.
  if (ready->ApproveForwardOnly) {
    v.Risk = "Review";
    v.RiskReason = "The candidate declares a forward-only application boundary.";
  }
}

ui::OperationView explainOperation(const store::Operation& op, const host::Snapshot* snapshot) {
  ui::OperationView o;
  o.ID = op.ID;
  o.Action = op.Action;
  o.Digest = op.Digest;
  o.ConfigurationDigest = op.ConfigurationDigest;
  o.Status = op.Status;
  o.Failure = op.Failure;
  o.UpdatedAt = timefmt::rfc3339(op.UpdatedAt);
  // Operations without a failure get no explanation.
  if (o.Failure.empty()) return o;

  // Only this exact status and failure text get the expiry explanation.
  if (op.Status == "invalidated" && op.Failure == "passkey approval window expired") {
    o.FailureSummary = "The passkey approval window expired before authorization.";
    o.ProductionState = "Production did not change.";
    o.Restoration = "No managed-host mutation was attempted.";
    o.NextAction = "Request a fresh operation when you are ready to approve it.";
    return o;
  }
  o.FailureSummary = "Vost could not complete the requested " + op.Action + " operation.";
  o.NextAction = "Review the current host state above, then retry only after the target is settled.";
  const bool consistent = snapshot && snapshot->Consistent;
  // Production counts as unchanged only when a settled host's active release equals the one
  // recorded in the approved payload.
  if (consistent && snapshot->ActiveRelease == approved_active_release(op.Payload)) {
    o.ProductionState = "Production did not change.";
    o.Restoration = "The previously active release remains reconciled.";
  } else if (consistent) {
    o.ProductionState = "The host is settled, but its active identity changed.";
    o.Restoration = "Review the active and previous identities before another operation.";
  } else {
    o.ProductionState = "Current production state could not be confirmed.";
    o.Restoration = "No new mutation is authorized until reconciliation is clean.";
  }
  return o;
}

}  // namespace vost::server
