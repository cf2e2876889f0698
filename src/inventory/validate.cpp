/*
 * Validates a whole parsed inventory: first the schema version and collection counts, then
 * policies, hosts, package sources, build profiles and targets, stopping at the first failure.
 * Each check keeps sets of string_views into the inventory to refuse duplicates, so the inventory
 * must outlive the call. Targets refer to hosts, sources and policies through the Find lookups.
 * Because those lookups scan their vectors linearly and return the first item with a matching id,
 * they are unambiguous once the earlier checks have refused duplicate IDs.
 */
#include <algorithm>
#include <boost/url/parse.hpp>
#include <set>

#include "inventory/inventory.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vost::inventory {
namespace {

Status invalid(std::string message) { return fail(std::move(message), ErrorKind::invalid); }

// The match is by substring on the upper-case key, so "API_TOKEN_TTL" is refused just as "TOKEN"
// is.
bool contains_forbidden_word(std::string_view key) {
  for (std::string_view w : {"SECRET", "TOKEN", "PASSWORD", "PRIVATE_KEY", "CREDENTIAL", "COOKIE"})
    if (key.find(w) != std::string_view::npos) return true;
  return false;
}

bool valid_field(const EnvironmentField& f) {
  const std::string& k = f.key;
  // Keys are 1 to 64 bytes of A-Z, 0-9 and "_", and must not start with a digit.
  if (k.empty() || k.size() > 64 || !((k[0] >= 'A' && k[0] <= 'Z') || k[0] == '_')) return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  if (contains_forbidden_word(k)) return false;
  if (f.type != "string" && f.type != "integer" && f.type != "boolean") return false;
  // max_length ranges from 0 to 4096, and a nonzero value is allowed only on string fields. An
  // integer field with max_length 0 passes.
  if (f.max_length < 0 || f.max_length > 4096 || (f.max_length != 0 && f.type != "string")) return false;
  if (f.allowed_values.size() > 64) return false;
  // The views point into f.allowed_values, so a repeated value fails its insert.
  std::set<std::string_view> seen;
  for (const auto& v : f.allowed_values) {
    // Each allowed value is 1 to 4096 bytes with no NUL, CR or LF; the explicit length 3 keeps NUL
    // in the set.
    if (v.empty() || v.size() > 4096 || v.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
    if (!seen.insert(v).second) return false;
  }
  return true;
}


bool valid_base_url(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u && u->scheme() == "https" && !u->encoded_host().empty() && u->encoded_path().empty() && !u->has_query() &&
         !u->has_fragment();
}

Status check_policies(const Inventory& inv) {
  std::set<std::string_view> ids;
  for (const auto& p : inv.configuration_policies) {
    // Policy IDs must be unique identifiers, and each policy holds at most 128 environment fields
    // and 64 secret references.
    if (!IsIdentifier(p.id) || !ids.insert(p.id).second || p.environment.size() > 128 ||
        p.secret_references.size() > 64)
      return invalid("inventory configuration policy identity is invalid");
    std::set<std::string_view> keys;
    for (const auto& f : p.environment)
      if (!valid_field(f) || !keys.insert(f.key).second)
        return invalid("configuration policy " + p.id + " environment field is invalid");
    std::set<std::string_view> refs;
    for (const auto& r : p.secret_references)
      if (!IsIdentifier(r) || !refs.insert(r).second)
        return invalid("configuration policy " + p.id + " secret reference is invalid");
  }
  return {};
}

Status check_hosts(const Inventory& inv) {
  std::set<std::string_view> ids;
  for (const auto& h : inv.hosts) {
    // Names that are only whitespace are refused, but the 80-byte limit applies to the untrimmed
    // name.
    if (!IsIdentifier(h.id) || !ids.insert(h.id).second || text::trim_space(h.name).empty() || h.name.size() > 80)
      return invalid("inventory host identity is invalid");
    // The observer endpoint's target must begin with "vost-observe@" and the deployer's with
    // "vost-deploy@". A failure keeps the inner error and adds the host's id and role.
    if (auto r = CheckSSH(h.observe, "vost-observe@"); !r) return fail("host " + h.id + " observer", r.error());
    if (auto r = CheckSSH(h.deploy, "vost-deploy@"); !r) return fail("host " + h.id + " deployer", r.error());
  }
  return {};
}

Status check_sources(const Inventory& inv) {
  std::set<std::string_view> ids;
  for (const auto& s : inv.package_sources) {
    if (!IsIdentifier(s.id) || !ids.insert(s.id).second || !IsName(s.owner) || !IsName(s.repository))
      return invalid("inventory package source identity is invalid");
    if (!valid_base_url(s.base_url)) return invalid("inventory package source URL is invalid");
    if (!files::is_clean_absolute_text(s.token_file)) return invalid("inventory package token path is invalid");
    if (s.forge_token_file && !files::is_clean_absolute_text(*s.forge_token_file))
      return invalid("inventory forge token path is invalid");
    // Without a webhook secret file, no trusted senders may be listed and the webhook checks below
    // are skipped.
    if (!s.webhook_secret_file) {
      if (!s.trusted_senders.empty()) return invalid("inventory trusted senders require a webhook secret");
      continue;
    }
    // A webhook secret also needs a forge token file and 1 to 64 trusted senders already in sorted
    // order. Because of the ordering, the loop below finds duplicates by comparing neighbours.
    if (!s.forge_token_file || !files::is_clean_absolute_text(*s.webhook_secret_file) || s.trusted_senders.empty() ||
        s.trusted_senders.size() > 64 || !std::is_sorted(s.trusted_senders.begin(), s.trusted_senders.end()))
      return invalid("inventory webhook authority is invalid");
    for (std::size_t i = 0; i < s.trusted_senders.size(); ++i)
      if (!IsName(s.trusted_senders[i]) || (i > 0 && s.trusted_senders[i] == s.trusted_senders[i - 1]))
        return invalid("inventory trusted sender is invalid");
  }
  return {};
}

Status check_profiles(const Inventory& inv) {
  std::set<std::string_view> ids;
  for (const auto& p : inv.build_profiles) {
    // The first check refuses upper-case letters and the second the remaining non-hex characters,
    // so "ABCD…" and "xyz…" digests get different messages.
    bool lower = std::none_of(p.sha256.begin(), p.sha256.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!IsIdentifier(p.id) || !ids.insert(p.id).second || !files::is_clean_absolute_text(p.path) ||
        p.sha256.size() != 64 || !lower)
      return invalid("inventory build profile identity is invalid");
    if (!encoding::is_lower_hex(p.sha256)) return invalid("inventory build profile digest is invalid");
  }
  return {};
}

Status check_targets(const Inventory& inv) {
  std::set<std::string_view> ids;
  std::set<std::pair<std::string_view, std::string_view>> services;
  for (const auto& t : inv.targets) {
    // Each target needs an existing host and package source, and the (host_id, service) pair must
    // be new. A host therefore carries each service name at most once.
    if (!IsIdentifier(t.id) || !ids.insert(t.id).second || !inv.FindHost(t.host_id) || !IsIdentifier(t.service) ||
        !services.insert({t.host_id, t.service}).second || !inv.FindPackageSource(t.package_source_id))
      return invalid("inventory target identity is invalid");
    bool env = t.environment == "development" || t.environment == "staging" || t.environment == "production";
    bool policy = t.activation_policy == "human_passkey" || t.activation_policy == "trusted_ci";
    // Production targets may use only human_passkey activation, so trusted_ci is accepted just for
    // development and staging.
    if (!env || !policy || (t.environment == "production" && t.activation_policy != "human_passkey"))
      return invalid("target " + t.id + " environment or activation policy is invalid");
    if (!IsName(t.package) || !IsName(t.manifest_name) || !IsArtifactPattern(t.artifact_pattern))
      return invalid("target " + t.id + " package contract is invalid");
    if (!inv.FindConfigurationPolicy(t.configuration_policy))
      return invalid("target " + t.id + " configuration policy is invalid");
  }
  return {};
}

}  // namespace

Status Validate(const Inventory& inv) {
  auto within = [](std::size_t n, std::size_t lo, std::size_t hi) { return n >= lo && n <= hi; };
  // Only schema version 2 is accepted. Allowed counts: 1 to 128 package sources, 0 to 128 build
  // profiles, 1 to 128 policies, 1 to 64 hosts, and 1 to 256 targets.
  if (inv.schema_version != 2 || !within(inv.package_sources.size(), 1, 128) || inv.build_profiles.size() > 128 ||
      !within(inv.configuration_policies.size(), 1, 128) || !within(inv.hosts.size(), 1, 64) ||
      !within(inv.targets.size(), 1, 256))
    return invalid("inventory schema or collection count is invalid");
  // The first failing check's status is returned as it stands.
  for (auto check : {check_policies, check_hosts, check_sources, check_profiles, check_targets})
    if (auto r = check(inv); !r) return r;
  return {};
}

namespace {
template <class T>
const T* find_by_id(const std::vector<T>& items, std::string_view id) {
  for (const auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}
}  // namespace

const Host* Inventory::FindHost(std::string_view id) const { return find_by_id(hosts, id); }
const Target* Inventory::FindTarget(std::string_view id) const { return find_by_id(targets, id); }
const PackageSource* Inventory::FindPackageSource(std::string_view id) const { return find_by_id(package_sources, id); }
const ConfigurationPolicy* Inventory::FindConfigurationPolicy(std::string_view id) const {
  return find_by_id(configuration_policies, id);
}
const BuildProfile* Inventory::FindBuildProfile(std::string_view id) const { return find_by_id(build_profiles, id); }

}  // namespace vost::inventory
