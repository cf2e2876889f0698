/*
 * Decodes, validates and encodes the two JSON documents a build worker submits: the success
 * receipt and the failure receipt. Decode and DecodeFailure pass each input through the shared
 * decode template, which bounds its size, parses one JSON value, fills the struct through a
 * per-kind lambda, refuses keys that lambda did not read and refuses trailing content. Each result
 * then goes to Validate or ValidateFailure for form checks. Both kinds begin with the same seven
 * source fields, which read_source, source_identity and source_object read, check and write in one
 * way. Encode and EncodeFailure write the fields back under the same keys, so their output decodes
 * again.
 */
#include "buildreceipt/receipt.hpp"

#include <chrono>
#include <set>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::buildreceipt {

namespace bj = boost::json;

namespace {

// Gives the invalid-kind error that every form check in this file returns; only an oversized input
// is classed otherwise.
std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::invalid); }

// Inclusive byte-length range. bytes("ab", 2, 63) is true and a 64-byte string is false. Bytes are
// counted, not characters, so one multibyte UTF-8 character counts several times toward the
// limits.
bool bytes(std::string_view s, std::size_t min, std::size_t max) { return s.size() >= min && s.size() <= max; }
// Plain ASCII ranges only, so accented or other non-ASCII letters never pass.
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// ^[a-z][a-z0-9-]{1,62}$
bool artifact_name(std::string_view s) {
  // A length of 2 to 63 matches the pattern's leading letter plus 1 to 62 more characters.
  // Checking the size first also keeps s[0] from reading an empty string.
  if (!bytes(s, 2, 63) || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s.substr(1))
    if (!lower_alnum(c) && c != '-') return false;
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,191}$
bool file_name(std::string_view s) {
  // The size check guards s[0]. 192 is the first character plus up to 191 more. "app-1.2.3.tar.gz"
  // passes, and ".hidden" fails on its first character.
  if (!bytes(s, 1, 192) || !alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// A zero Time counts as missing, so a time that decoding left unset fails here. The end must be
// strictly later than the start: equal times fail, a span of exactly 24 hours passes, and anything
// longer fails.
bool times(Time started, Time completed) {
  return started != Time{} && completed > started && completed - started <= std::chrono::hours(24);
}

// The fields both receipt kinds open with, in document order.
template <class T>
bool source_identity(const T& r) {
  // The schema version must be exactly 1. As a template, this serves Receipt and Failure alike,
  // because both declare these members under the same names.
  return r.SchemaVersion == 1 && bytes(r.Repository, 1, 256) && encoding::is_git_object_name(r.Commit) &&
         encoding::is_git_object_name(r.Tree) && encoding::is_digest(r.ProfileSHA256) &&
         encoding::is_digest(r.PlanSHA256) && bytes(r.WorkerID, 1, 64);
}

// Every read in the braced list runs, left to right, before the loop looks at any status. The loop
// then returns the first failure in that order.
template <class T>
Status read_source(json::Fields& f, T& r) {
  for (auto s : {f.integer("schema_version", r.SchemaVersion), f.text("repository", r.Repository),
                 f.text("commit", r.Commit), f.text("tree", r.Tree), f.text("profile_sha256", r.ProfileSHA256),
                 f.text("plan_sha256", r.PlanSHA256), f.text("worker_id", r.WorkerID)})
    if (!s) return s;
  return {};
}

// Uses the same keys that read_source accepts, so an encoded document decodes back into the same
// fields.
template <class T>
bj::object source_object(const T& r) {
  return bj::object{{"schema_version", r.SchemaVersion}, {"repository", r.Repository},
                    {"commit", r.Commit},                {"tree", r.Tree},
                    {"profile_sha256", r.ProfileSHA256}, {"plan_sha256", r.PlanSHA256},
                    {"worker_id", r.WorkerID}};
}

// A sorted list of distinct members of 1 to 128 bytes, not longer than limit.
Status ordered_set(const std::vector<std::string>& set, std::size_t limit, bool may_be_empty) {
  // One message covers count and order faults. Member length and duplicate faults get the other
  // message.
  const std::string shape = "set is empty, oversized, or unsorted";
  if ((set.empty() && !may_be_empty) || set.size() > limit) return invalid(shape);
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (!bytes(set[i], 1, 128)) return invalid("set member is invalid");
    // Members must be in strictly ascending std::string order. {"a","b"} passes, {"b","a"} fails
    // as unsorted, and {"a","a"} passes this check but fails the next one as an invalid member.
    if (i > 0 && set[i] < set[i - 1]) return invalid(shape);
    if (i > 0 && set[i] == set[i - 1]) return invalid("set member is invalid");
  }
  return {};
}

// When the key is absent, out stays untouched, so the time keeps its zero value and times()
// rejects it during validation. A present key, even an empty one, always goes to the parser.
Status time_field(json::Fields& f, std::string_view key, Time& out) {
  std::string text;
  if (auto s = f.text(key, text); !s) return s;
  if (text.empty() && !f.has(key)) return {};
  auto t = timefmt::parse_rfc3339(text);
  if (!t) return invalid("field \"" + std::string(key) + "\" must be an RFC 3339 timestamp");
  out = *t;
  return {};
}

// A null list gives an empty vector, which Validate later refuses because at least one toolchain
// is required. Each element must be an object holding exactly name, version and sha256. The error
// context names the index, for example "toolchains[2]".
Result<std::vector<Toolchain>> toolchains(const bj::array* list) {
  std::vector<Toolchain> out;
  if (!list) return out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto f = json::Fields::of((*list)[i], "toolchains[" + std::to_string(i) + "]");
    if (!f) return fail(f.error());
    Toolchain t;
    // finish refuses any other key in the element. As in read_source, all four calls run before
    // the loop returns the first failure.
    for (auto s : {f->text("name", t.Name), f->text("version", t.Version), f->text("sha256", t.SHA256), f->finish()})
      if (!s) return fail(s.error());
    out.push_back(std::move(t));
  }
  return out;
}

// A null object gives an empty map, which is allowed. Each value must be a JSON string here;
// whether it has digest form is checked later in Validate.
Result<std::map<std::string, std::string>> checksums(const bj::object* object) {
  std::map<std::string, std::string> out;
  if (!object) return out;
  for (const auto& member : *object) {
    if (!member.value().is_string())
      return invalid("field \"dependency_checksums\" must hold only strings");
    out[std::string(member.key())] = std::string(member.value().get_string());
  }
  return out;
}

// One JSON object of at most kMaxBytes, strictly decoded by read, with nothing after it.
template <class T, class Read>
Result<T> decode(std::string_view bytes_in, std::string_view kind, Read read) {
  // Empty input is invalid. Input longer than kMaxBytes is too_large; exactly kMaxBytes is
  // accepted.
  const std::string prefix = "decode " + std::string(kind);
  if (bytes_in.empty() || bytes_in.size() > kMaxBytes)
    return fail(std::string(kind) + " is empty or oversized", bytes_in.empty() ? ErrorKind::invalid : ErrorKind::too_large);
  // parse_first returns the first value and records whether anything follows it. The trailing
  // check comes only after read and finish, so a document with a bad field and trailing bytes
  // reports the field error.
  auto parsed = json::parse_first(bytes_in);
  if (!parsed) return fail(prefix, parsed.error());
  auto f = json::Fields::of(parsed->value);
  if (!f) return fail(prefix, f.error());
  T out;
  if (auto s = read(*f, out); !s) return fail(prefix, s.error());
  if (auto s = f->finish(); !s) return fail(prefix, s.error());
  if (parsed->trailing) return invalid(prefix + ": trailing content");
  return out;
}

// Times are written with timefmt::rfc3339_nano and read back through timefmt::parse_rfc3339 in
// time_field.
bj::string rfc3339(Time t) { return bj::string(timefmt::rfc3339_nano(t)); }

bj::array strings(const std::vector<std::string>& items) {
  bj::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

// Checks run in a fixed order and return the first failure. All identity fields share one message,
// so it does not say which field failed. Version is held to the same rule as a file name.
Status Validate(const Receipt& r) {
  if (!source_identity(r) ||
      !encoding::is_digest(r.SBOMSHA256) || !encoding::is_digest(r.ArtifactSHA256) ||
      !artifact_name(r.ArtifactName) || !file_name(r.ArtifactFilename) || !file_name(r.Version) ||
      !times(r.StartedAt, r.CompletedAt))
    return invalid("build receipt identity is invalid");
  // A worker enrolled without labels reports none.
  if (auto s = ordered_set(r.WorkerLabels, 32, true); !s) return fail("build receipt worker labels", s.error());
  // Unlike the worker labels, the gate list may not be empty. It holds at most 128 entries.
  if (auto s = ordered_set(r.SuccessfulGates, 128, false); !s) return fail("build receipt gates", s.error());
  // Between 1 and 16 toolchains are required. An empty dependency map is accepted, up to 64
  // entries.
  if (r.Toolchains.empty() || r.Toolchains.size() > 16 || r.DependencyChecksums.size() > 64)
    return invalid("build receipt evidence collection is invalid");
  // Holds views of the toolchain names. They stay valid because r is const for the whole loop. A
  // failed insert means a repeated name, which is refused.
  std::set<std::string_view> names;
  for (const auto& t : r.Toolchains)
    if (!bytes(t.Name, 1, 64) || !bytes(t.Version, 1, 128) || !encoding::is_digest(t.SHA256) ||
        !names.insert(t.Name).second)
      return invalid("build receipt toolchain is invalid");
  // std::map already keeps the keys unique and sorted, so only each key's length and each value's
  // digest form are checked.
  for (const auto& [key, value] : r.DependencyChecksums)
    if (!bytes(key, 1, 128) || !encoding::is_digest(value)) return invalid("build receipt dependency checksum is invalid");
  return {};
}

// A failure receipt has only the shared source fields, a free-text class and the two times. It has
// no labels, gates or artifact digests.
Status ValidateFailure(const Failure& f) {
  if (!source_identity(f) ||
      !bytes(f.Class, 1, 64) || !times(f.StartedAt, f.CompletedAt))
    return invalid("build failure receipt identity is invalid");
  return {};
}

// The tools and deps pointers point into the JSON value parsed inside decode. That is why
// toolchains() and checksums() run inside the lambda, before that value goes away.
Result<Receipt> Decode(std::string_view bytes_in) {
  auto r = decode<Receipt>(bytes_in, "build receipt", [](json::Fields& f, Receipt& r) -> Status {
    const bj::array* tools = nullptr;
    const bj::object* deps = nullptr;
    // Reads happen in document order, and the first failing read decides the error. The toolchains
    // and dependency_checksums fields are only located here and converted after the loop.
    for (auto s : {read_source(f, r), f.texts("worker_labels", r.WorkerLabels), f.array("toolchains", tools),
                   f.object("dependency_checksums", deps), f.texts("successful_gates", r.SuccessfulGates),
                   f.text("sbom_sha256", r.SBOMSHA256), f.text("artifact_sha256", r.ArtifactSHA256),
                   f.text("artifact_name", r.ArtifactName), f.text("artifact_filename", r.ArtifactFilename),
                   f.text("version", r.Version), time_field(f, "started_at", r.StartedAt),
                   time_field(f, "completed_at", r.CompletedAt)})
      if (!s) return s;
    auto t = toolchains(tools);
    if (!t) return fail(t.error());
    r.Toolchains = std::move(*t);
    auto d = checksums(deps);
    if (!d) return fail(d.error());
    r.DependencyChecksums = std::move(*d);
    return {};
  });
  if (!r) return r;
  // A well-formed receipt is still refused here when it breaks a range, order or time rule. This
  // error does not carry the "decode build receipt" prefix.
  if (auto s = Validate(*r); !s) return fail(s.error());
  return r;
}

Result<Failure> DecodeFailure(std::string_view bytes_in) {
  auto r = decode<Failure>(bytes_in, "build failure receipt", [](json::Fields& f, Failure& r) -> Status {
    for (auto s : {read_source(f, r), f.text("class", r.Class),
                   time_field(f, "started_at", r.StartedAt), time_field(f, "completed_at", r.CompletedAt)})
      if (!s) return s;
    return {};
  });
  if (!r) return r;
  // Same sequence as Decode: strict decoding first, then the form checks for a failure receipt.
  if (auto s = ValidateFailure(*r); !s) return fail(s.error());
  return r;
}

// Encode does not call Validate, so an invalid receipt is written as it is, and Decode would
// refuse it. Dependency checksums come out in the map's key order.
std::string Encode(const Receipt& r) {
  bj::array tools;
  for (const auto& t : r.Toolchains)
    tools.emplace_back(bj::object{{"name", t.Name}, {"version", t.Version}, {"sha256", t.SHA256}});
  bj::object deps;
  for (const auto& [key, value] : r.DependencyChecksums) deps[key] = value;
  bj::object o = source_object(r);
  o["worker_labels"] = strings(r.WorkerLabels);
  o["toolchains"] = std::move(tools);
  o["dependency_checksums"] = std::move(deps);
  o["successful_gates"] = strings(r.SuccessfulGates);
  o["sbom_sha256"] = r.SBOMSHA256;
  o["artifact_sha256"] = r.ArtifactSHA256;
  o["artifact_name"] = r.ArtifactName;
  o["artifact_filename"] = r.ArtifactFilename;
  o["version"] = r.Version;
  o["started_at"] = rfc3339(r.StartedAt);
  o["completed_at"] = rfc3339(r.CompletedAt);
  return json::encode(o);
}

// Writes only the shared fields, the class and the two times, matching what DecodeFailure reads.
std::string EncodeFailure(const Failure& f) {
  bj::object o = source_object(f);
  o["class"] = f.Class;
  o["started_at"] = rfc3339(f.StartedAt);
  o["completed_at"] = rfc3339(f.CompletedAt);
  return json::encode(o);
}

}  // namespace vost::buildreceipt
