// The worker API's wire forms: records as JSON, request bodies, "wait_seconds" and
// "Content-Range".
#include <charconv>

#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "workers/workers.hpp"

namespace vost::workers {

namespace bj = boost::json;

namespace {

bj::array texts(const std::vector<std::string>& items) { return bj::array(items.begin(), items.end()); }

// Raw JSON embedded as a value; empty (an attempt not yet completed) is null.
bj::value embedded(std::string_view raw) {
  // Empty text (an attempt not yet completed) becomes null. Text that does not parse is also
  // written as null, so the record is still produced.
  if (raw.empty()) return nullptr;
  auto v = json::parse(raw);
  return v ? std::move(*v) : bj::value(nullptr);
}

// Each timestamp goes through rfc3339_nano. The header states that an unset time comes out as the
// zero time rather than being left out.
std::string when(Time t) { return timefmt::rfc3339_nano(t); }

// Strict object reading: read the members, then refuse any other key.
template <class T, class Read>
Result<T> decode(const bj::value& body, Read read) {
  // The order matters: read must run before finish, because finish refuses every key that read did
  // not consume. Any error from Fields::of, read or finish is passed on unchanged, and a partly
  // filled out is dropped.
  auto f = json::Fields::of(body);
  if (!f) return fail(f.error());
  T out;
  if (auto st = read(*f, out); !st) return fail(st.error());
  if (auto st = f->finish(); !st) return fail(st.error());
  return out;
}

// A decimal integer of digits only, no sign, no spaces, within the 64-bit range.
bool decimal(std::string_view s, std::int64_t& out) {
  // Nineteen digits is the longest run allowed. A 19-digit value above the int64 maximum, such as
  // "9999999999999999999", still fails because from_chars reports out of range. The digit loop
  // refuses '-', which from_chars alone would accept.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Labels always becomes an array, so an empty list is written as [], unlike LeaseJSON's
// worker_labels.
bj::object WorkerJSON(const store::Worker& w) {
  return {{"ID", w.ID},
          {"Name", w.Name},
          {"Status", w.Status},
          {"Labels", texts(w.Labels)},
          {"CreatedAt", when(w.CreatedAt)},
          {"LastSeenAt", when(w.LastSeenAt)},
          {"RevokedAt", when(w.RevokedAt)}};
}

bj::object JobJSON(const store::BuildJob& j) {
  return {{"ID", j.ID},
          {"IdempotencyKey", j.IdempotencyKey},
          {"Project", j.Project},
          {"Repository", j.Repository},
          {"Ref", j.Ref},
          {"Commit", j.Commit},
          {"Tree", j.Tree},
          {"SourceDigest", j.SourceDigest},
          {"ProfileDigest", j.ProfileDigest},
          {"PlanDigest", j.PlanDigest},
          {"Status", j.Status},
          {"SourceSize", j.SourceSize},
          {"Plan", embedded(j.Plan)},
          {"RequiredLabels", texts(j.RequiredLabels)},
          {"CreatedAt", when(j.CreatedAt)},
          {"UpdatedAt", when(j.UpdatedAt)},
          {"CompletedAt", when(j.CompletedAt)}};
}

bj::object AttemptJSON(const store::BuildAttempt& a) {
  return {{"ID", a.ID},
          {"JobID", a.JobID},
          {"WorkerID", a.WorkerID},
          {"Status", a.Status},
          {"ArtifactDigest", a.ArtifactDigest},
          {"SBOMDigest", a.SBOMDigest},
          {"Failure", a.Failure},
          {"LeaseExpiresAt", when(a.LeaseExpiresAt)},
          {"StartedAt", when(a.StartedAt)},
          {"UpdatedAt", when(a.UpdatedAt)},
          {"CompletedAt", when(a.CompletedAt)},
          {"Receipt", embedded(a.Receipt)}};
}

// worker_labels is null for an empty list instead of [], unlike the Labels and RequiredLabels
// arrays inside the records.
bj::object LeaseJSON(const LeaseResult& l) {
  bj::value labels = nullptr;
  if (!l.WorkerLabels.empty()) labels = texts(l.WorkerLabels);
  return {{"job", JobJSON(l.Job)},
          {"attempt", AttemptJSON(l.Attempt)},
          {"lease_token", l.LeaseToken},
          {"worker_labels", std::move(labels)}};
}

Result<Registration> DecodeRegistration(const bj::value& body) {
  // Fields are read one at a time, and the first failing read returns at once.
  return decode<Registration>(body, [](json::Fields& f, Registration& r) -> Status {
    if (auto st = f.text("enrollment_id", r.EnrollmentID); !st) return st;
    return f.text("token", r.Token);
  });
}

Result<workers::Heartbeat> DecodeHeartbeat(const bj::value& body) {
  return decode<workers::Heartbeat>(body, [](json::Fields& f, workers::Heartbeat& h) -> Status {
    if (auto st = f.text("attempt_id", h.AttemptID); !st) return st;
    return f.text("lease_token", h.LeaseToken);
  });
}

Result<workers::Progress> DecodeProgress(const bj::value& body) {
  return decode<workers::Progress>(body, [](json::Fields& f, workers::Progress& p) -> Status {
    // All five reads run before the loop looks at any status, because a braced list evaluates its
    // elements in order. The first failure in key order is the one returned.
    for (auto st : {f.text("attempt_id", p.AttemptID), f.text("lease_token", p.LeaseToken),
                    f.integer("sequence", p.Sequence), f.text("kind", p.Kind), f.text("summary", p.Summary)})
      if (!st) return st;
    return {};
  });
}

Result<workers::Completion> DecodeCompletion(const bj::value& body) {
  return decode<workers::Completion>(body, [](json::Fields& f, workers::Completion& c) -> Status {
    // The pointer points into body. It stays null unless the "receipt" read sets it, and in that
    // case Receipt stays empty.
    const bj::value* receipt = nullptr;
    for (auto st : {f.text("attempt_id", c.AttemptID), f.text("lease_token", c.LeaseToken),
                    f.boolean("succeeded", c.Succeeded), f.value("receipt", receipt),
                    f.text("artifact_sha256", c.ArtifactSHA256), f.text("sbom_sha256", c.SBOMSHA256),
                    f.text("failure", c.Failure)})
      if (!st) return st;
    // The value is encoded here, while body is still alive, and kept as compact text.
    if (receipt) c.Receipt = json::encode(*receipt);
    return {};
  });
}

Result<int> ParseWaitSeconds(std::string_view text) {
  std::int64_t n = 0;
  // Empty is handled before decimal, which refuses empty input.
  if (text.empty()) return 0;
  // "020" passes and gives 20. "21", "+5", "-1" and " 5" are all refused with the same message.
  if (!decimal(text, n) || n > 20) return fail("worker wait must be between zero and twenty seconds", ErrorKind::invalid);
  return static_cast<int>(n);
}

std::optional<std::int64_t> ParseBlobSize(std::string_view text) {
  // Only one sign is removed. "--1" leaves "-1", which decimal refuses; "+" leaves "", which is
  // refused too; "-0" gives 0. Negation cannot overflow, since decimal caps n at the int64
  // maximum.
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  std::int64_t n = 0;
  if (!decimal(text, n)) return std::nullopt;
  return negative ? -n : n;
}

Result<ContentRange> ParseContentRange(std::string_view header, std::int64_t content_length) {
  auto invalid = [] { return fail("worker blob content range is invalid", ErrorKind::invalid); };
  if (header.starts_with("bytes ")) header.remove_prefix(6);
  // Only the first '-' and the first '/' are used. For "0-1-2/3" the end part is "1-2", which
  // decimal refuses.
  const auto dash = header.find('-'), slash = header.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return invalid();
  std::int64_t start = 0, end = 0, total = 0;
  if (!decimal(header.substr(0, dash), start) || !decimal(header.substr(dash + 1, slash - dash - 1), end) ||
      !decimal(header.substr(slash + 1), total))
    return invalid();
  // Example: "bytes 0-99/100" with content_length 100 gives start 0, end 99 and total 100. Then 99
  // - 0 + 1 equals 100, so the result is {0, 100}. The end is not returned because the content
  // length implies it. The subtraction cannot overflow: start is at least 0 and end is below
  // total.
  if (end < start || end >= total || content_length != end - start + 1) return invalid();
  return ContentRange{start, total};
}

}  // namespace vost::workers
