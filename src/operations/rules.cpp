/*
 * Implements the shared rules: StagedAfter compares a candidate's staging time with the latest
 * activation at whole-second precision, and RefusalReason maps an error to a fixed text for the
 * operator.
 */
#include "operations/rules.hpp"

#include <string>

#include "operations/internal.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::operations {

using namespace detail;

bool StagedAfter(const store::Candidate& c, const store::Operation* latest) {
  if (!latest) return true;
  // A candidate without a staging time falls back to its creation time.
  const Time staged = c.StagedAt == Time{} ? c.CreatedAt : c.StagedAt;
  const bool same = latest->Digest == c.Digest && latest->ConfigurationDigest == c.ConfigurationDigest;
  // Example: a candidate staged at second 100 after an activation updated at 100 counts as after
  // it unless its two digests equal the activation's; one staged at 99 never does.
  return unix_seconds(staged) > unix_seconds(latest->UpdatedAt) ||
         (unix_seconds(staged) == unix_seconds(latest->UpdatedAt) && !same);
}

// The coordinator's own messages return their constant. A few other known messages map to fixed
// texts, and everything else maps by error kind.
std::string_view RefusalReason(const Error& e) {
  // Messages the coordinator makes itself, alone or as the prefix of a wrapped cause.
  static constexpr std::string_view kOwn[] = {
      kPredates, kNoCandidate, kStoreFailed, kUnobserved,
      "candidate target or configuration is unavailable", "candidate configuration revision is unavailable",
      "operation target is not managed", "candidate configuration is based on stale managed-host state",
      "previous release does not expose a content digest", "previous release digest is invalid",
      "previous release has no configuration identity", "operation is unavailable", "stored operation is invalid",
      "operation approval failed", "managed target changed", "managed host changed after approval; request a new ceremony",
  };
  const std::string_view m = e.message;
  for (std::string_view own : kOwn)
    if (m == own || (m.starts_with(own) && m.substr(own.size()).starts_with(": "))) return own;
  if (m.starts_with("managed host is not settled")) return "managed host is not settled";
  if (m == "approval: invalid expiry") return "approval window expired; request a new ceremony";
  if (m == authwebauthn::kNotReady) return kTooFewPasskeys;
  switch (e.kind) {
    case ErrorKind::cancelled: return "request was cancelled";
    case ErrorKind::timeout: return "managed host did not answer in time";
    case ErrorKind::stale: return "operation changed meanwhile; request a new ceremony";
    default: return "console could not complete the request; see the error log";
  }
}

}  // namespace vost::operations
