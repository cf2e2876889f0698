/*
 * Turns forge API replies, webhook push payloads and build-plan output into plain structs. Forge
 * replies pass through parse_reply, which bounds their size and requires a single JSON value, and
 * they read members leniently: a wrong type counts as absent. Build-plan output is read with
 * case-insensitive lookups that refuse duplicate keys and wrongly typed fields. The plan member is
 * also cut from the raw text by a small scanner, so it is kept exactly as written. Triggered
 * decides whether a pushed ref matches a plan's branch or tag patterns.
 */
#include "forge/decode.hpp"

#include <algorithm>
#include <optional>

#include "platform/encoding.hpp"
#include "platform/json.hpp"

namespace vost::forge {
namespace {

namespace bj = boost::json;

std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::invalid); }

const char* const kReplyInvalid = "forge API response is invalid";

// One forge reply: a single JSON value within the byte bound.
Result<bj::value> parse_reply(std::string_view reply) {
  // The size is checked before parsing, so an oversized reply is refused without being parsed.
  if (reply.size() > kMaxReplyBytes) return invalid(kReplyInvalid);
  auto parsed = json::parse_first(reply);
  if (!parsed) return invalid(kReplyInvalid);
  // parse_first stops after the first value, so "{}{}" parses but is refused here with its own
  // message.
  if (parsed->trailing) return invalid("forge API response contains trailing data");
  return std::move(parsed->value);
}

// A string member, or nothing when absent, null or of another type.
std::optional<std::string_view> text(const bj::object& o, std::string_view key) {
  // Absent, null and non-string members all give nothing, and callers treat all three the same
  // way.
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

const bj::object* object(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII A to Z are folded ('A' plus 32 is 'a'); every other byte must match
           // exactly.
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

// The member whose key equals key without regard to case; two such members are ambiguous.
Result<const bj::value*> member_ci(const bj::object& o, std::string_view key) {
  // Every member is checked rather than stopping at the first match, so "Plan" and "plan" together
  // are refused. With no match the result is null, not an error.
  const bj::value* found = nullptr;
  for (const auto& m : o) {
    if (!iequal(m.key(), key)) continue;
    if (found) return invalid("build plan output repeats \"" + std::string(key) + "\"");
    found = &m.value();
  }
  return found;
}

Status text_ci(const bj::object& o, std::string_view key, std::string& out) {
  auto v = member_ci(o, key);
  if (!v) return fail(v.error());
  // An absent or null member leaves out as it was, so any default the caller set survives.
  if (!*v || (*v)->is_null()) return {};
  if (!(*v)->is_string()) return invalid("build plan field \"" + std::string(key) + "\" must be a string");
  out = std::string((*v)->get_string());
  return {};
}

Status texts_ci(const bj::object& o, std::string_view key, std::vector<std::string>& out) {
  auto v = member_ci(o, key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return {};
  if (!(*v)->is_array()) return invalid("build plan field \"" + std::string(key) + "\" must be an array");
  // out is cleared only after the member is known to be an array, so an error on a wrong type
  // leaves it untouched.
  out.clear();
  for (const auto& item : (*v)->get_array()) {
    if (!item.is_string()) return invalid("build plan field \"" + std::string(key) + "\" must hold only strings");
    out.emplace_back(item.get_string());
  }
  return {};
}

Result<const bj::object*> object_ci(const bj::object& o, std::string_view key) {
  auto v = member_ci(o, key);
  if (!v) return fail(v.error());
  // A null pointer means absent or null; the caller then skips every field nested inside it.
  if (!*v || (*v)->is_null()) return static_cast<const bj::object*>(nullptr);
  if (!(*v)->is_object()) return invalid("build plan field \"" + std::string(key) + "\" must be an object");
  return &(*v)->get_object();
}

// Raw scanning of a document that has already parsed, to copy a member's value as written.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Index just past the string literal that starts at i.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash skips the next character, so an escaped quote does not end the literal. An
    // unterminated string runs to the end.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Index just past the value that starts at i.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one depth counter, which is enough because the document already
    // parsed. For "{\"a\":[1]}" the depth goes 1, 2, 1, 0 and the scan ends after "}".
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The raw text of the one top-level member matching key without regard to case, in a
// document that parsed as an object; nothing when there is none or more than one.
std::optional<std::string_view> raw_member_ci(std::string_view doc, std::string_view key) {
  std::size_t i = skip_space(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  i = skip_space(doc, i + 1);
  std::optional<std::string_view> found;
  while (i < doc.size() && doc[i] == '"') {
    std::size_t key_end = skip_string(doc, i);
    // The key is parsed as JSON so that escape sequences in it are decoded before the comparison.
    auto name = json::parse(doc.substr(i, key_end - i));
    // The plus one steps over the colon; the scanner trusts the document's structure because it
    // already parsed.
    i = skip_space(doc, key_end) + 1;  // past ':'
    i = skip_space(doc, i);
    std::size_t value_end = skip_value(doc, i);
    if (name && name->is_string() && iequal(name->get_string(), key)) {
      // A second match makes the whole lookup fail, mirroring member_ci's refusal of duplicates.
      if (found) return std::nullopt;
      found = doc.substr(i, value_end - i);
    }
    i = skip_space(doc, value_end);
    // After a comma the next key follows. At "}" the loop stops because that character is not a
    // quote.
    if (i < doc.size() && doc[i] == ',') i = skip_space(doc, i + 1);
  }
  return found;
}

}  // namespace

Result<Push> DecodePush(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return invalid("forge push payload is invalid");
  const auto& o = v->get_object();
  Push p;
  // A read key of the wrong type is refused rather than taken as absent.
  auto read = [](const bj::object& obj, std::string_view key, std::string& out) -> bool {
    auto* m = obj.if_contains(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = std::string(m->get_string());
    return true;
  };
  auto nested = [](const bj::object& obj, std::string_view key, const bj::object*& out) -> bool {
    auto* m = obj.if_contains(key);
    if (!m || m->is_null()) return true;
    if (!m->is_object()) return false;
    out = &m->get_object();
    return true;
  };
  const bj::object *repo = nullptr, *owner = nullptr, *sender = nullptr;
  // The chain short-circuits, so the first wrongly typed member stops all the reads after it.
  bool ok = read(o, "ref", p.Ref) && read(o, "after", p.After) && nested(o, "repository", repo) &&
            nested(o, "sender", sender);
  // The owner is looked up only inside repository, and its username only when owner is present.
  if (ok && repo) ok = read(*repo, "name", p.Repository) && nested(*repo, "owner", owner);
  if (ok && owner) ok = read(*owner, "username", p.Owner);
  if (ok && sender) ok = read(*sender, "username", p.Sender);
  if (!ok) return invalid("forge push payload is invalid");
  return p;
}

Result<Commit> DecodeCommit(std::string_view reply) {
  auto v = parse_reply(reply);
  if (!v) return fail(v.error());
  if (!v->is_object()) return invalid(kReplyInvalid);
  const auto& o = v->get_object();
  auto sha = text(o, "sha");
  auto* tree = object(o, "tree");
  auto tree_sha = tree ? text(*tree, "sha") : std::nullopt;
  // A missing commit sha, a missing tree, or a tree without a string sha all give the same invalid
  // reply.
  if (!sha || !tree_sha) return invalid(kReplyInvalid);
  return Commit{std::string(*sha), std::string(*tree_sha)};
}

Result<std::string> DecodeContents(std::string_view reply) {
  auto v = parse_reply(reply);
  if (!v) return fail(v.error());
  if (!v->is_object()) return invalid(kReplyInvalid);
  const auto& o = v->get_object();
  auto type = text(o, "type");
  auto encoding = text(o, "encoding");
  auto content = text(o, "content");
  auto* size = o.if_contains("size");
  // An absent type or encoding is an empty optional, which compares unequal to "file" or "base64"
  // and is refused. size must be an integer from 1 to kMaxContractBytes.
  if (type != "file" || encoding != "base64" || !content || !size || !size->is_int64() || size->get_int64() < 1 ||
      size->get_int64() > static_cast<std::int64_t>(kMaxContractBytes))
    return invalid(kReplyInvalid);
  std::string b64;
  b64.reserve(content->size());
  // Newlines inside the base64 are removed before decoding. The decoded length must then equal
  // size exactly, so a reply whose size and content disagree is refused.
  std::copy_if(content->begin(), content->end(), std::back_inserter(b64), [](char c) { return c != '\n'; });
  auto bytes = encoding::decode_base64(b64);
  if (!bytes || bytes->size() != static_cast<std::size_t>(size->get_int64())) return invalid(kReplyInvalid);
  return std::move(*bytes);
}

Result<Expanded> DecodePlanOutput(std::string_view output) {
  if (output.empty() || output.size() > kMaxPlanOutputBytes) return invalid("Vost rejected the repository build plan");
  auto v = json::parse(output);
  // A parse failure returns the parser's own error, not a build-plan message.
  if (!v) return fail(v.error());
  if (!v->is_object()) return invalid("build plan output must be an object");
  const auto& top = v->get_object();
  Expanded e;
  // Every field is optional at this stage; a missing plan still fails later, when its raw text is
  // sought.
  auto plan = object_ci(top, "plan");
  if (!plan) return fail(plan.error());
  if (auto st = text_ci(top, "plan_sha256", e.PlanDigest); !st) return fail(st.error());
  if (*plan) {
    const auto& p = **plan;
    if (auto st = text_ci(p, "project", e.Project); !st) return fail(st.error());
    auto profile = object_ci(p, "profile");
    if (!profile) return fail(profile.error());
    if (*profile)
      if (auto st = text_ci(**profile, "sha256", e.ProfileDigest); !st) return fail(st.error());
    if (auto st = texts_ci(p, "worker_labels", e.RequiredLabels); !st) return fail(st.error());
    auto triggers = object_ci(p, "triggers");
    if (!triggers) return fail(triggers.error());
    if (*triggers) {
      if (auto st = texts_ci(**triggers, "branches", e.Branches); !st) return fail(st.error());
      if (auto st = texts_ci(**triggers, "tags", e.Tags); !st) return fail(st.error());
    }
  }
  // The plan is kept byte for byte as the output wrote it, with key order and spacing intact,
  // rather than re-serialized from the parsed value.
  auto raw = raw_member_ci(output, "plan");
  // Parsing the cut-out text again confirms that the scanner took exactly one whole value.
  if (!raw || !json::parse(*raw)) return invalid("Vost plan output is invalid");
  e.Plan = std::string(*raw);
  return e;
}

bool Triggered(std::string_view ref, const std::vector<std::string>& branches, const std::vector<std::string>& tags) {
  const std::vector<std::string>* patterns = nullptr;
  std::string_view name;
  if (ref.starts_with("refs/tags/")) {
    patterns = &tags;
    // "refs/tags/" is 10 characters and "refs/heads/" is 11, so name is the bare tag or branch.
    // Any other ref triggers nothing.
    name = ref.substr(10);
  } else if (ref.starts_with("refs/heads/")) {
    patterns = &branches;
    name = ref.substr(11);
  } else {
    return false;
  }
  return std::any_of(patterns->begin(), patterns->end(), [&](std::string_view pattern) {
    if (name == pattern) return true;
    if (!pattern.ends_with("/**")) return false;
    return name.starts_with(pattern.substr(0, pattern.size() - 2));
  });
}

}  // namespace vost::forge
