/*
 * Builds the review a person reads before approving. GatherReview reads the target's candidates
 * and the configuration revisions named by the payload's active and approved digests. ReviewJSON
 * turns those records into versions and a configuration diff. A failed read is logged and leaves
 * its part empty, so the review shows a "not staged" or "not recorded" text instead of failing.
 * Versions are found by matching release digests against candidate digests, and the diff compares
 * environment values, secret reference names and the service specification of the two revisions.
 */
#include "operations/review.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "operations/internal.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"

namespace vost::operations {

namespace bj = boost::json;
using namespace detail;

namespace {

// A review reads at most this many candidates of the target, newest staged first.
constexpr int kCandidateWindow = 100;

// The version of the candidate of the target with this artifact digest, preferring the one
// bound to configuration when there is one.
std::string version_of(const ReviewRecords& r, std::string_view artifact, std::string_view configuration) {
  // Example: for candidates (D, cfgX, v1) and (D, cfgY, v2), asking for D with cfgY returns v2,
  // while asking with cfgZ returns v1, the first match in list order.
  const store::Candidate* any = nullptr;
  for (const auto& c : r.Candidates) {
    if (c.Digest != artifact) continue;
    if (c.ConfigurationDigest == configuration) return c.Version;
    if (!any) any = &c;
  }
  return any ? any->Version : std::string(kNotStaged);
}

// An empty release means the host runs none; a release whose digest cannot be read counts as not
// staged.
std::string release_version(const ReviewRecords& r, std::string_view release, std::string_view configuration) {
  if (release.empty()) return "none";
  auto digest = ReleaseDigest(release);
  return digest ? version_of(r, *digest, configuration) : std::string(kNotStaged);
}

// A stored value as a person reads it: a string's text, anything else as JSON.
bj::value shown(const bj::value* v) {
  // A key absent on one side shows as JSON null on that side.
  if (!v) return nullptr;
  if (v->is_string()) return v->get_string();
  // Example: the number 8080 is shown as the string "8080".
  return bj::value(json::encode(*v));
}

// Environment text that fails to parse or is not an object yields an empty map, so every key on
// the other side shows as added or removed.
std::map<std::string, bj::value> environment(const store::ConfigurationRevision& rev) {
  std::map<std::string, bj::value> out;
  auto doc = json::parse(rev.Environment);
  if (doc && doc->is_object())
    for (const auto& [k, v] : doc->get_object()) out.emplace(std::string(k), v);
  return out;
}

// Only the string entries of the references array are kept; other entries are ignored.
std::set<std::string> references(const store::ConfigurationRevision& rev) {
  std::set<std::string> out;
  auto doc = json::parse(rev.SecretReferences);
  if (doc && doc->is_array())
    for (const auto& v : doc->get_array())
      if (v.is_string()) out.emplace(v.get_string());
  return out;
}

bj::value configuration_change(const approval::Payload& p, const ReviewRecords& r) {
  if (!r.Approved) return bj::value(kApprovedNotRecorded);
  // A host without any configuration yet: every value is new.
  if (!p.ActiveConfigurationDigest.empty() && !r.Active) return bj::value(kActiveNotRecorded);
  const store::ConfigurationRevision none;
  const store::ConfigurationRevision& from = r.Active ? *r.Active : none;
  const auto before = environment(from), after = environment(*r.Approved);
  bj::array changes;
  std::set<std::string> keys;
  for (const auto& [k, _] : before) keys.insert(k);
  for (const auto& [k, _] : after) keys.insert(k);
  for (const auto& k : keys) {
    auto b = before.find(k), a = after.find(k);
    const bj::value* was = b == before.end() ? nullptr : &b->second;
    const bj::value* now = a == after.end() ? nullptr : &a->second;
    // Equal values are left out, so only changed, added and removed keys are listed.
    if (was && now && *was == *now) continue;
    changes.push_back(bj::object{{"key", k}, {"from", shown(was)}, {"to", shown(now)}});
  }
  const auto refs_before = references(from), refs_after = references(*r.Approved);
  bj::array added, removed;
  for (const auto& n : refs_after)
    if (!refs_before.contains(n)) added.push_back(bj::value(n));
  for (const auto& n : refs_before)
    if (!refs_after.contains(n)) removed.push_back(bj::value(n));
  auto spec_before = json::parse(from.ServiceSpec), spec_after = json::parse(r.Approved->ServiceSpec);
  // A specification that fails to parse on either side counts as changed, so nothing unreadable is
  // reported as unchanged.
  const bool spec_changed = !spec_before || !spec_after || *spec_before != *spec_after;
  return bj::object{{"changes", std::move(changes)},
                    {"secret_references_added", std::move(added)},
                    {"secret_references_removed", std::move(removed)},
                    {"service_specification_changed", spec_changed}};
}

}  // namespace

// The active and previous versions are matched with the payload's own configuration digests, so a
// release staged under several configurations resolves to the one the host runs.
bj::object ReviewJSON(const approval::Payload& p, const ReviewRecords& r) {
  bj::object o;
  o["service"] = p.Service;
  o["version"] = version_of(r, p.ArtifactDigest, p.ConfigurationDigest);
  o["active_version"] = release_version(r, p.ActiveRelease, p.ActiveConfigurationDigest);
  o["previous_version"] = release_version(r, p.PreviousRelease, p.PreviousConfigurationDigest);
  o["configuration"] = configuration_change(p, r);
  return o;
}

ReviewRecords GatherReview(store::Store& store, const approval::Payload& p) {
  // The review never blocks an approval: a failed read leaves its part unknown, and is logged.
  ReviewRecords r;
  // At most kCandidateWindow candidates are read, so a release staged before that window reads as
  // not staged.
  if (auto candidates = store.CandidatesByTarget(p.TargetID, kCandidateWindow))
    r.Candidates = std::move(*candidates);
  else
    errorlog::Report("approval review candidates not read", candidates.error());
  // An empty digest or a missing revision gives nullopt; only errors other than not_found are
  // logged.
  auto revision = [&](const std::string& digest) -> std::optional<store::ConfigurationRevision> {
    if (digest.empty()) return std::nullopt;
    auto found = store.ConfigurationRevision(p.TargetID, digest);
    if (found) return std::move(*found);
    if (!found.error().is(ErrorKind::not_found)) errorlog::Report("approval review revision not read", found.error());
    return std::nullopt;
  };
  r.Active = revision(p.ActiveConfigurationDigest);
  r.Approved = revision(p.ConfigurationDigest);
  return r;
}

}  // namespace vost::operations
