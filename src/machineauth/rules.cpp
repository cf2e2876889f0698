// The rules of scopes, grants, names, reasons and the token's exact form.
#include <algorithm>

#include "inventory/inventory.hpp"
#include "machineauth/machineauth.hpp"
#include "platform/encoding.hpp"
#include "platform/timefmt.hpp"
#include "targets/policy.hpp"

namespace vost::machineauth {

namespace {

// Label bytes are ASCII letters, digits, ".", "-" and "_".
bool label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Sorted; refused when empty of meaning (size out of bounds, a bad entry, a duplicate).
Result<std::vector<std::string>> normalize(std::vector<std::string> items, std::size_t min, std::size_t max,
                                           bool (*valid)(std::string_view), std::string_view message) {
  // Bounds are checked before the entries, and then the list is sorted so that duplicates become
  // neighbours. ["b","a","b"] sorts to ["a","b","b"] and is refused.
  if (items.size() < min || items.size() > max) return fail(std::string(message), ErrorKind::invalid);
  for (const auto& item : items)
    if (!valid(item)) return fail(std::string(message), ErrorKind::invalid);
  std::sort(items.begin(), items.end());
  if (std::adjacent_find(items.begin(), items.end()) != items.end())
    return fail(std::string(message), ErrorKind::invalid);
  return items;
}

std::unexpected<Error> unavailable() { return fail(std::string(kUnavailable), ErrorKind::unauthenticated); }

}  // namespace

bool IsLabel(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), label_char);
}

// The scope must match one of the seven known scopes exactly, case included.
bool IsScope(std::string_view scope) { return std::find(kScopes.begin(), kScopes.end(), scope) != kScopes.end(); }

Result<std::vector<std::string>> NormalizeScopes(std::vector<std::string> scopes) {
  // Since duplicates are refused, the full set of kScopes.size() scopes is the longest list
  // accepted.
  return normalize(std::move(scopes), 1, kScopes.size(), IsScope, "machine credential scopes are invalid");
}

Result<std::vector<std::string>> NormalizeTargets(std::vector<std::string> targets) {
  return normalize(std::move(targets), 0, 256, IsLabel, "machine credential target grants are invalid");
}

bool IsRevocationReason(std::string_view reason) {
  if (reason.size() < 3 || reason.size() > 256) return false;
  // The ends may not be any whitespace, including vertical tab and form feed. Inside the text only
  // NUL, CR, LF and tab are refused, so interior spaces are allowed.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (space(reason.front()) || space(reason.back())) return false;
  return reason.find_first_of(std::string_view("\0\r\n\t", 4)) == std::string_view::npos;
}

Result<Presented> ParseToken(std::string_view token) {
  if (!token.starts_with(kTokenPrefix)) return unavailable();
  // Whitespace or NUL anywhere refuses the token before it is split.
  if (token.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos) return unavailable();
  std::string_view rest = token.substr(kTokenPrefix.size());
  auto dot = rest.find('.');
  // Exactly one dot must separate the ID from the secret.
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) return unavailable();
  std::string_view id = rest.substr(0, dot), secret = rest.substr(dot + 1);
  // The ID is 24 hex characters, which decodes to 12 bytes, the size of the random ID made at
  // creation.
  if (id.size() != 24 || !encoding::decode_hex(id)) return unavailable();
  // 43 unpadded base64url characters carry 258 bits, enough for 32 bytes. Any other length is
  // refused without decoding, and the decoded size is still checked.
  auto raw = secret.size() == 43 ? encoding::decode_base64url(secret) : Result<std::string>(unavailable());
  if (!raw || raw->size() != 32) return unavailable();
  // An accepted token is 7 + 24 + 1 + 43 = 75 bytes, kTokenSize. The whole token is kept because
  // authentication hashes all of it.
  return Presented{std::string(id), std::string(token)};
}

Result<Presented> ParseAuthorization(std::string_view header) {
  // The header may hold only the one space after "Bearer", so "Bearer  x" or a trailing space is
  // refused. The scheme is case-sensitive.
  if (!header.starts_with("Bearer ") || std::count(header.begin(), header.end(), ' ') != 1) return unavailable();
  return ParseToken(header.substr(7));
}

Status CheckGrants(const inventory::Inventory& inventory, store::Store* store, const std::vector<std::string>& scopes,
                   const std::vector<std::string>& grants) {
  // Every grant must name a managed target, whatever the scopes are.
  for (const auto& grant : grants)
    if (!inventory.FindTarget(grant)) return fail("credential target is not managed", ErrorKind::invalid);
  // Without the activation scope, no further rule applies to the grants.
  if (std::find(scopes.begin(), scopes.end(), kActivateNonProduction) == scopes.end()) return {};
  for (const auto& grant : grants) {
    const auto* target = inventory.FindTarget(grant);
    // The target is non-null here because the first loop refused every grant without one.
    auto policy = targets::EffectiveTargetPolicy(store, *target);
    if (target->environment == "production" || !policy || *policy != targets::kTrustedCI)
      return fail("activation scope is limited to granted trusted-CI non-production targets", ErrorKind::invalid);
  }
  // This check comes after the loop, which does nothing when there are no grants, so activation
  // with zero grants is refused here.
  if (grants.empty()) return fail("activation scope requires a target grant", ErrorKind::invalid);
  return {};
}

boost::json::object CredentialJSON(const store::MachineCredential& c) {
  boost::json::array scopes(c.Scopes.begin(), c.Scopes.end()), grants(c.TargetGrants.begin(), c.TargetGrants.end());
  return boost::json::object{{"id", c.ID},
                             {"name", c.Name},
                             {"scopes", std::move(scopes)},
                             {"target_grants", std::move(grants)},
                             {"created_at", timefmt::rfc3339(c.CreatedAt)},
                             {"expires_at", timefmt::rfc3339(c.ExpiresAt)},
                             {"last_used_at", timefmt::rfc3339(c.LastUsedAt)},
                             {"revoked_at", timefmt::rfc3339(c.RevokedAt)}};
}

}  // namespace vost::machineauth
