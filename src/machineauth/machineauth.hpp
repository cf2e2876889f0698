#pragma once
// Machine credentials: scoped bearer tokens for CI. A token is the kind prefix, the
// credential ID, "." and a 32-byte secret; only its SHA-256 is stored. Every refused
// authentication reads the same, so a caller cannot tell an unknown credential from a
// revoked, expired or under-scoped one.
//
//   machineauth::Service machines{.Store = store};
//   auto made = machines.CreateAuthorized("root-local", std::chrono::hours(720), "ci", {"services:read"}, {});
//   auto who = machines.Authenticate(request.headers.get("Authorization"), "services:read");
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "store/records.hpp"

namespace vost::store {
class Store;
}
namespace vost::inventory {
struct Inventory;
}

namespace vost::machineauth {

// Differs from every other token prefix of the console.
inline constexpr std::string_view kTokenPrefix = "vmcred_";
inline constexpr std::size_t kTokenSize = 75;

inline constexpr std::string_view kServicesRead = "services:read";
inline constexpr std::string_view kCandidatesRead = "candidates:read";
inline constexpr std::string_view kOperationsRead = "operations:read";
inline constexpr std::string_view kConfigurationsRead = "configurations:read";
inline constexpr std::string_view kCandidatesStage = "candidates:stage";
inline constexpr std::string_view kActivateNonProduction = "operations:activate_nonproduction";
// Reads "GET /metrics" only; needs no target grant.
inline constexpr std::string_view kMetricsRead = "metrics:read";
inline constexpr std::array<std::string_view, 7> kScopes = {kServicesRead,          kCandidatesRead,  kOperationsRead,
                                                            kConfigurationsRead,    kCandidatesStage, kActivateNonProduction,
                                                            kMetricsRead};

inline constexpr std::chrono::minutes kMinLifetime{1};
// How precisely a credential's last use is recorded.
inline constexpr std::chrono::minutes kLastUsePrecision{1};
inline constexpr std::chrono::hours kMaxLifetime{24 * 90};

inline constexpr std::string_view kUnavailable = "machine credential is unavailable";

// 1 to 64 bytes of A-Z, a-z, 0-9, ".", "-", "_" (names, actors, target grants).
bool IsLabel(std::string_view text);
bool IsScope(std::string_view scope);

// 1 to 7 known scopes without duplicates, sorted. Error: "machine credential scopes are invalid".
Result<std::vector<std::string>> NormalizeScopes(std::vector<std::string> scopes);
// 0 to 256 labels without duplicates, sorted. Error: "machine credential target grants are invalid".
Result<std::vector<std::string>> NormalizeTargets(std::vector<std::string> targets);

// 3 to 256 bytes, no surrounding white space, no NUL, CR, LF or tab.
bool IsRevocationReason(std::string_view reason);

struct Presented {
  std::string ID;     // 24 hexadecimal characters, as written
  std::string Token;  // the whole token
};
// The token's exact form (prefix, ID, ".", secret); "machine credential is unavailable".
Result<Presented> ParseToken(std::string_view token);
// "Bearer", one space and the token, no other space anywhere.
Result<Presented> ParseAuthorization(std::string_view header);

// What a grant permits, decided when it is made: every grant names a managed target and,
// with the activation scope, a non-production target whose effective policy is trusted CI.
// Errors (invalid): "credential target is not managed", "activation scope is limited to
// granted trusted-CI non-production targets", "activation scope requires a target grant".
Status CheckGrants(const inventory::Inventory& inventory, store::Store* store, const std::vector<std::string>& scopes,
                   const std::vector<std::string>& grants);

// The record with its keys in record order; unset times as the zero timestamp.
boost::json::object CredentialJSON(const store::MachineCredential& credential);

struct Created {
  std::string Token;
  store::MachineCredential Credential;
};

struct Service {
  store::Store* Store = nullptr;
  vost::Random Random;  // the system's secure source when absent
  vost::Now Now;        // the system clock when absent

  // evidence, when a passkey approved the change, is kept with it (its subject set to the new ID).
  Result<Created> CreateAuthorized(std::string_view actor, std::chrono::nanoseconds lifetime, std::string_view name,
                                   std::vector<std::string> scopes, std::vector<std::string> grants,
                                   std::optional<store::ApprovalEvidence> evidence = std::nullopt) const;
  // The live credential holding the scope, its last use moved to now; else kUnavailable
  // (unauthenticated) whatever the cause.
  Result<store::MachineCredential> Authenticate(std::string_view authorization, std::string_view scope) const;
  Status RevokeAuthorized(std::string_view actor, std::string_view id, std::string_view reason,
                          std::optional<store::ApprovalEvidence> evidence = std::nullopt) const;
};

}  // namespace vost::machineauth
