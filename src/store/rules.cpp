// Record rules and encodings shared by every console store operation.
#include <boost/json.hpp>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store::detail {

// Delegates entirely to encoding::is_digest, so a digest accepted here is one that check accepts,
// with no extra store rule.
bool is_digest(std::string_view s) { return encoding::is_digest(s); }

// Rejects empty input and anything longer than max before parsing, so oversized text never reaches
// the parser. Only whether the parse succeeded is used; the parsed value is dropped.
bool valid_json(std::string_view raw, std::size_t max) {
  if (raw.empty() || raw.size() > max) return false;
  return json::parse(raw, 10000).has_value();
}

bool valid_audit(const Audit& a) {
  // Each text field must pass bytes with its own bounds, Summary allowing the most at 512.
  // CreatedAt must be set. Evidence is not looked at here.
  return bytes(a.ID, 1, 128) && bytes(a.ActorID, 1, 128) && bytes(a.Action, 1, 128) && bytes(a.ResourceType, 1, 64) &&
         bytes(a.ResourceID, 1, 128) && bytes(a.Summary, 1, 512) && is_set(a.CreatedAt);
}

// An empty list passes. {"a","b"} passes both checks, while {"b","a"} and {"a","a"} fail the order
// check. A label set therefore has one stored form, and two sets can be compared with == as whole
// vectors.
bool valid_labels(const Labels& labels) {
  if (labels.size() > 32) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!bytes(labels[i], 1, 64)) return false;
    // Byte order, strictly ascending: sorted and free of repeats.
    if (i > 0 && !(labels[i - 1] < labels[i])) return false;
  }
  return true;
}

// {"x","y"} becomes ["x","y"], and decode_strings turns that back into the same vector. The array
// is reserved to the input size before the loop.
std::string encode_strings(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(boost::json::string_view(s.data(), s.size()));
  return boost::json::serialize(a);
}

// Returns nullopt for text that is not JSON, for a value that is not an array, and for an array
// with any non-string element. An empty array gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> decode_strings(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return out;
}

// Writes the audit row first, then the optional evidence row tied to it by audit_id = a.ID, then
// the chain link. An error in either insert returns before the chain is touched.
Status insert_audit(sqlite::Connection& c, const Audit& a) {
  auto r = c.run(
      "INSERT INTO vc_audit_events (id, actor_id, action, resource_type, resource_id, summary, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {a.ID, a.ActorID, a.Action, a.ResourceType, a.ResourceID, a.Summary, secs(a.CreatedAt)});
  if (!r) return fail(r.error());
  if (a.Evidence) {
    const ApprovalEvidence& e = *a.Evidence;
    auto kept = c.run(
        "INSERT INTO vc_approval_evidence (kind, subject_id, operator_id, audit_id, binding, nonce, credential_id, "
        "public_key, authenticator_data, client_data_json, signature, approved_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {e.Kind, e.SubjectID, e.OperatorID, a.ID, sqlite::Blob{e.Binding}, sqlite::Blob{e.Nonce},
         sqlite::Blob{e.CredentialID}, sqlite::Blob{e.PublicKey}, sqlite::Blob{e.AuthenticatorData},
         sqlite::Blob{e.ClientDataJSON}, sqlite::Blob{e.Signature}, secs(e.ApprovedAt)});
    if (!kept) return fail(kept.error());
  }
  // Every audit path comes through here, so every row is linked in its own transaction.
  return auditchain::Append(c, kAuditChain, a.ID);
}

}  // namespace vost::store::detail
