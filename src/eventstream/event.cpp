/*
 * Builds, checks, writes and reads the event log's JSON lines. New turns a payload record into
 * compact JSON through the to_json overloads and hands the finished envelope to Validate.
 * EncodeLine writes a validated envelope as one line with its keys in a fixed order. DecodeLine
 * goes the other way: it parses strictly, rejects fractional numbers anywhere in the payload,
 * re-encodes the payload and ends with the same Validate that New uses, so a decoded event meets
 * the same rules as one that was built.
 */
#include "eventstream/event.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::eventstream {

namespace bj = boost::json;

namespace {

// Payloads are records of texts and numbers; nothing deeper is ever written.
constexpr std::size_t kMaxDepth = 32;

// put always writes its key, while put_nonempty and put_nonzero leave it out for an empty text or
// a zero; these are how the header's "omitted when empty" keys get dropped.
void put(bj::object& o, std::string_view key, const std::string& value) { o.emplace(key, value); }
void put_nonempty(bj::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o.emplace(key, value);
}
void put_nonzero(bj::object& o, std::string_view key, std::int64_t value) {
  if (value != 0) o.emplace(key, value);
}

// Keys are emplaced in field order, and a boost::json object keeps insertion order, so the encoded
// payload lists its keys in record order.
bj::object to_json(const Build& b) {
  bj::object o;
  put(o, "job_id", b.JobID);
  put_nonempty(o, "attempt_id", b.AttemptID);
  put(o, "project", b.Project);
  put(o, "repository", b.Repository);
  put(o, "commit", b.Commit);
  put(o, "tree", b.Tree);
  put(o, "profile_sha256", b.ProfileSHA256);
  put(o, "plan_sha256", b.PlanSHA256);
  put_nonempty(o, "worker_id", b.WorkerID);
  put(o, "phase", b.Phase);
  put(o, "outcome", b.Outcome);
  put_nonzero(o, "duration_ms", b.DurationMS);
  return o;
}

bj::object to_json(const Artifact& a) {
  bj::object o;
  put(o, "job_id", a.JobID);
  put(o, "attempt_id", a.AttemptID);
  put(o, "artifact_sha256", a.ArtifactSHA256);
  put(o, "sbom_sha256", a.SBOMSHA256);
  // size_bytes is written even when it is 0, unlike the duration_ms keys of the other records.
  o.emplace("size_bytes", a.SizeBytes);
  return o;
}

bj::object to_json(const Deployment& d) {
  bj::object o;
  put(o, "operation_id", d.OperationID);
  put(o, "target_id", d.TargetID);
  put(o, "service", d.Service);
  put(o, "action", d.Action);
  put(o, "artifact_sha256", d.ArtifactSHA256);
  put(o, "configuration_sha256", d.ConfigurationSHA256);
  put_nonempty(o, "previous_release", d.PreviousRelease);
  put(o, "outcome", d.Outcome);
  put(o, "restoration", d.Restoration);
  put_nonzero(o, "duration_ms", d.DurationMS);
  return o;
}

bj::object to_json(const Reconciliation& r) {
  bj::object o;
  put(o, "target_id", r.TargetID);
  put(o, "active_release", r.ActiveRelease);
  put_nonempty(o, "previous_release", r.PreviousRelease);
  put(o, "disposition", r.Disposition);
  put(o, "outcome", r.Outcome);
  return o;
}

bj::object to_json(const Audit& a) {
  bj::object o;
  put(o, "actor_id", a.ActorID);
  put(o, "action", a.Action);
  put(o, "resource_type", a.ResourceType);
  put(o, "resource_id", a.ResourceID);
  put(o, "outcome", a.Outcome);
  return o;
}

bool known_schema(std::string_view s) {
  return s == kBuildSchema || s == kArtifactSchema || s == kDeploymentSchema || s == kReconciliationSchema ||
         s == kAuditSchema;
}

std::unexpected<Error> identity_invalid() { return fail("Vost event identity is invalid", ErrorKind::invalid); }

}  // namespace

// The length must be 1 to 128, the first character alphanumeric, and later ones may also be _ . :
// or -; for example "job-1:a" passes, while "-x" and "" fail.
bool IsEventID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  return true;
}

std::string EncodePayload(const Payload& payload) {
  // std::visit selects the to_json overload for whichever record the variant holds.
  return json::encode(std::visit([](const auto& record) { return bj::value(to_json(record)); }, payload));
}

Result<Event> New(std::string_view schema, std::string_view id, std::string_view correlation_id, Time occurred_at,
                  const Payload& payload) {
  Event e{std::string(schema), std::string(id), std::string(correlation_id), occurred_at, EncodePayload(payload)};
  // Any Validate failure is replaced by the one general message, so the caller does not learn
  // which rule failed.
  if (!Validate(e)) return fail("Vost event is invalid", ErrorKind::invalid);
  return e;
}

Status Validate(const Event& e) {
  if (!known_schema(e.Schema)) return fail("Vost event schema is invalid", ErrorKind::invalid);
  // A default-constructed Time counts as no time and is refused.
  if (!IsEventID(e.ID) || !IsEventID(e.CorrelationID) || e.OccurredAt == Time{}) return identity_invalid();
  // The payload is parsed only to prove that it is JSON within kMaxDepth; the parsed value is
  // discarded.
  if (e.Payload.empty() || e.Payload.size() > kMaxPayloadBytes || !json::parse(e.Payload, kMaxDepth))
    return identity_invalid();
  return {};
}

Result<std::string> EncodeLine(const Event& e) {
  // A payload with white space between its tokens would still be one value, but a line
  // feed inside it would split the line: it is written compactly.
  auto payload = json::compact(e.Payload);
  // A payload that fails to compact is reported as over its bound.
  if (!payload) return fail("Vost event exceeds its bound", ErrorKind::too_large);
  std::string line;
  // The 128 extra bytes are a rough allowance for the fixed keys, the schema and the timestamp.
  line.reserve(e.Payload.size() + e.ID.size() + e.CorrelationID.size() + 128);
  line += "{\"schema\":";
  line += json::quote(e.Schema);
  line += ",\"id\":";
  line += json::quote(e.ID);
  line += ",\"correlation_id\":";
  line += json::quote(e.CorrelationID);
  line += ",\"occurred_at\":\"";
  line += timefmt::rfc3339_nano(e.OccurredAt);
  line += "\",\"payload\":";
  line += *payload;
  line += '}';
  // The bound is checked on the finished line, which does not yet have the line feed the appender
  // adds.
  if (line.size() > kMaxLineBytes) return fail("Vost event exceeds its bound", ErrorKind::too_large);
  return line;
}

namespace {

// Every payload record holds only text and 64-bit integers. A fractional or out-of-range number
// could not be carried exactly: the reader rounds it, so decoding and encoding again would not
// give back the same line.
bool integral_only(const bj::value& v) {
  switch (v.kind()) {
    // A double anywhere in the payload rejects the whole line; texts, booleans, null and integer
    // kinds fall to the default case.
    case bj::kind::double_: return false;
    case bj::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(), integral_only);
    case bj::kind::object:
      return std::all_of(v.get_object().begin(), v.get_object().end(),
                         [](const auto& m) { return integral_only(m.value()); });
    default: return true;
  }
}

}  // namespace

Result<Event> DecodeLine(std::string_view line) {
  if (line.empty() || line.size() > kMaxLineBytes) return identity_invalid();
  auto v = json::parse(line, kMaxDepth);
  if (!v) return identity_invalid();
  auto f = json::Fields::of(*v);
  if (!f) return identity_invalid();
  Event e;
  std::string occurred;
  const bj::value* payload = nullptr;
  // All five envelope keys must be read with the expected kinds and finish must succeed, and the
  // payload must be present and hold integers only.
  if (!f->text("schema", e.Schema) || !f->text("id", e.ID) || !f->text("correlation_id", e.CorrelationID) ||
      !f->text("occurred_at", occurred) || !f->value("payload", payload) || !f->finish() || !payload ||
      !integral_only(*payload))
    return identity_invalid();
  auto t = timefmt::parse_rfc3339(occurred);
  if (!t) return identity_invalid();
  e.OccurredAt = *t;
  // The stored payload is the parsed value encoded again, so Validate checks that text and not a
  // slice of the input line.
  e.Payload = json::encode(*payload);
  // Unlike New, Validate's own specific message is passed through unchanged.
  if (auto s = Validate(e); !s) return fail(s.error());
  return e;
}

}  // namespace vost::eventstream
