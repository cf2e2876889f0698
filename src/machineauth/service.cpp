// Creating, authenticating and revoking machine credentials.
#include <algorithm>

#include "machineauth/machineauth.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/errorlog.hpp"
#include "store/store.hpp"

namespace vost::machineauth {

namespace {

constexpr std::string_view kCreateSummary = "A scoped machine credential was created after fresh authorization.";
// The revocation reason is appended directly after this text in the audit summary.
constexpr std::string_view kRevokeSummary = "A scoped machine credential was revoked after fresh authorization: ";

// Stored times are whole seconds: the record given back is the record stored.
Time whole_seconds(Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

}  // namespace

Result<Created> Service::CreateAuthorized(std::string_view actor, std::chrono::nanoseconds lifetime,
                                          std::string_view name, std::vector<std::string> scopes,
                                          std::vector<std::string> grants,
                                          std::optional<store::ApprovalEvidence> evidence) const {
  // The lifetime must be 1 minute to 90 days inclusive. A missing store is reported with the same
  // message.
  if (!Store || lifetime < kMinLifetime || lifetime > kMaxLifetime)
    return fail("machine credential lifetime is invalid", ErrorKind::invalid);
  auto s = NormalizeScopes(std::move(scopes));
  auto g = NormalizeTargets(std::move(grants));
  // Scopes and grants are normalized before the labels are checked, and every one of these
  // failures gives the same message.
  if (!s || !g || !IsLabel(name) || !IsLabel(actor))
    return fail("machine credential identity is invalid", ErrorKind::invalid);

  vost::Random random = or_system(this->Random);
  // The 12 ID bytes become 24 hex characters and the 32-byte secret becomes 43 base64url
  // characters, the form ParseToken accepts.
  auto id = random_bytes(random, 12);
  auto secret = random_bytes(random, 32);
  if (!id || !secret) return fail("generate machine credential", !id ? id.error() : secret.error());
  Created out;
  out.Credential.ID = encoding::hex(*id);
  out.Token = std::string(kTokenPrefix) + out.Credential.ID + "." + encoding::base64url(*secret);

  // Times are truncated to whole seconds so the returned record equals the stored one. ExpiresAt
  // is truncated again because lifetime may carry fractions: 100 s plus 1.5 s gives 101 s.
  Time now = whole_seconds(or_system(Now)());
  auto& c = out.Credential;
  c.Name = std::string(name);
  c.Scopes = std::move(*s);
  c.TargetGrants = std::move(*g);
  c.CreatedAt = now;
  c.ExpiresAt = whole_seconds(now + lifetime);
  // The audit ID is built from the new credential ID, so each creation gets its own audit record.
  store::Audit audit{"audit-machine-create-" + c.ID, std::string(actor), "machine_credential.create",
                     "machine_credential", c.ID, std::string(kCreateSummary), now, std::move(evidence)};
  if (audit.Evidence) audit.Evidence->SubjectID = c.ID;
  // The store receives the SHA-256 of the whole token, while the plain token goes back to the
  // caller in out.Token.
  if (auto st = Store->SaveMachineCredential(c, crypto::sha256_bytes(out.Token), audit); !st) return fail(st.error());
  return out;
}

Result<store::MachineCredential> Service::Authenticate(std::string_view authorization, std::string_view scope) const {
  auto refused = [] { return fail(std::string(kUnavailable), ErrorKind::unauthenticated); };
  auto presented = ParseAuthorization(authorization);
  // A malformed header, an unknown scope and a missing store all give the same refusal.
  if (!presented || !IsScope(scope) || !Store) return refused();
  auto stored = Store->MachineCredential(presented->ID);
  // Every refusal reads the same to the caller; a store that could not answer is reported.
  if (!stored && !stored.error().is(ErrorKind::not_found))
    errorlog::Report("machine credential authentication failed", stored.error());
  // An unknown ID, a digest that is not 32 bytes and a mismatch are all refused alike. The digests
  // are compared in constant time.
  if (!stored || stored->TokenDigest.size() != 32 ||
      !crypto::constant_time_equal(stored->TokenDigest, crypto::sha256_bytes(presented->Token)))
    return refused();
  Time now = or_system(Now)();
  auto& c = stored->Credential;
  // A zero RevokedAt means the credential is not revoked. Expiry is exclusive, so a credential is
  // refused at exactly ExpiresAt.
  if (c.RevokedAt != Time{} || c.ExpiresAt <= now) return refused();
  if (std::find(c.Scopes.begin(), c.Scopes.end(), scope) == c.Scopes.end()) return refused();
  // The last use is kept to the minute: within it a request only reads, so a CI fleet's reads
  // do not queue on the write lock. Revocation and expiry are checked above on every request.
  if (c.LastUsedAt == Time{} || now - c.LastUsedAt >= kLastUsePrecision) {
    // The store checks liveness again as it records the use: a revocation racing this wins.
    if (auto touched = Store->TouchMachineCredential(c.ID, now); !touched) {
      // Stale errors are refused without a report, and any other touch failure is reported before
      // the same refusal.
      if (!touched.error().is(ErrorKind::stale))
        errorlog::Report("machine credential authentication failed", touched.error());
      return refused();
    }
    // The in-memory copy matches the whole-second value the store records.
    c.LastUsedAt = whole_seconds(now);
  }
  // When the last use was under a minute ago, the record is returned unchanged: a last use at
  // 10:00:00 and a request at 10:00:40 skip the write.
  return std::move(c);
}

Status Service::RevokeAuthorized(std::string_view actor, std::string_view id, std::string_view reason,
                                 std::optional<store::ApprovalEvidence> evidence) const {
  // The reason is checked before the actor, and both failures are invalid-kind errors.
  if (!IsRevocationReason(reason)) return fail("machine credential revocation is invalid", ErrorKind::invalid);
  if (!IsLabel(actor)) return fail("machine credential actor is invalid", ErrorKind::invalid);
  // A missing store gets the same message as a bad reason.
  if (!Store) return fail("machine credential revocation is invalid", ErrorKind::invalid);
  Time now = whole_seconds(or_system(Now)());
  // The audit ID is built from the given id, and the summary ends with the reason after
  // kRevokeSummary.
  store::Audit audit{"audit-machine-revoke-" + std::string(id), std::string(actor), "machine_credential.revoke",
                     "machine_credential", std::string(id), std::string(kRevokeSummary) + std::string(reason), now,
                     std::move(evidence)};
  // The store's status, success or failure, is returned unchanged.
  return Store->RevokeMachineCredential(id, now, audit);
}

}  // namespace vost::machineauth
