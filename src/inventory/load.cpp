/*
 * Reads the inventory from a file or from bytes into Inventory, and writes it back as JSON. Load
 * checks the path and file before reading. Parse bounds the size, decodes the first JSON value,
 * rejects trailing data and then calls Validate. Decoding goes through json::Fields, one decoder
 * per record kind. finish is called once each list element, each SSH object and the top level have
 * had their keys read. ToJSON writes keys in the decoding order and leaves out some optional or
 * empty members.
 */
#include "inventory/inventory.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace vost::inventory {
namespace {

namespace bj = boost::json;

// Decodes an array of records with one decoder per element; the prefix names the element in errors.
template <class T, class F>
Status decode_list(json::Fields& parent, std::string_view key, std::vector<T>& out, F decode) {
  const bj::array* arr = nullptr;
  if (auto r = parent.array(key, arr); !r) return r;
  // When array leaves arr null, the list keeps its earlier contents and no error is raised.
  if (!arr) return {};
  // A present array replaces the list whole rather than appending to it.
  out.clear();
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    // Errors name each element by its key and index, such as a host at position 2 under the
    // parent's name for "hosts".
    auto f = json::Fields::of((*arr)[i], parent.name(key) + "[" + std::to_string(i) + "]");
    if (!f) return fail(f.error());
    T item;
    if (auto r = decode(*f, item); !r) return r;
    // finish runs on each element after its own decoder has read its keys.
    if (auto r = f->finish(); !r) return r;
    out.push_back(std::move(item));
  }
  return {};
}

// Reads each listed key into its string in the order given and stops at the first error.
Status text_fields(json::Fields& f, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, out] : fields)
    if (auto r = f.text(key, *out); !r) return r;
  return {};
}

Status decode_ssh(json::Fields& parent, std::string_view key, SSH& out) {
  const bj::object* obj = nullptr;
  if (auto r = parent.object(key, obj); !r) return r;
  // When object leaves obj null, the SSH fields keep their defaults: empty strings and port 0.
  if (!obj) return {};
  json::Fields f(*obj, parent.name(key));
  if (auto r = text_fields(f, {{"target", &out.target}, {"known_hosts", &out.known_hosts}, {"identity", &out.identity}});
      !r)
    return r;
  if (auto r = f.integer("port", out.port); !r) return r;
  return f.finish();
}

Status decode_source(json::Fields& f, PackageSource& s) {
  if (auto r = text_fields(f, {{"id", &s.id},
                               {"base_url", &s.base_url},
                               {"token_file", &s.token_file},
                               {"owner", &s.owner},
                               {"repository", &s.repository}});
      !r)
    return r;
  // These members are std::optional, so ToJSON can write them back only when they were set.
  if (auto r = f.text("forge_token_file", s.forge_token_file); !r) return r;
  if (auto r = f.text("webhook_secret_file", s.webhook_secret_file); !r) return r;
  return f.texts("trusted_senders", s.trusted_senders);
}

Status decode_profile(json::Fields& f, BuildProfile& p) {
  return text_fields(f, {{"id", &p.id}, {"path", &p.path}, {"sha256", &p.sha256}});
}

Status decode_field(json::Fields& f, EnvironmentField& e) {
  if (auto r = text_fields(f, {{"key", &e.key}, {"type", &e.type}}); !r) return r;
  if (auto r = f.boolean("required", e.required); !r) return r;
  if (auto r = f.integer("max_length", e.max_length); !r) return r;
  return f.texts("allowed_values", e.allowed_values);
}

Status decode_policy(json::Fields& f, ConfigurationPolicy& p) {
  if (auto r = f.text("id", p.id); !r) return r;
  // environment is a nested list decoded with decode_field. Each of its elements is named and
  // finished like a top-level list element.
  if (auto r = decode_list(f, "environment", p.environment, decode_field); !r) return r;
  return f.texts("secret_references", p.secret_references);
}

Status decode_host(json::Fields& f, Host& h) {
  if (auto r = text_fields(f, {{"id", &h.id}, {"name", &h.name}}); !r) return r;
  if (auto r = decode_ssh(f, "observe", h.observe); !r) return r;
  return decode_ssh(f, "deploy", h.deploy);
}

Status decode_target(json::Fields& f, Target& t) {
  return text_fields(f, {{"id", &t.id},
                         {"host_id", &t.host_id},
                         {"service", &t.service},
                         {"environment", &t.environment},
                         {"package_source_id", &t.package_source_id},
                         {"activation_policy", &t.activation_policy},
                         {"package", &t.package},
                         {"artifact_pattern", &t.artifact_pattern},
                         {"manifest_name", &t.manifest_name},
                         {"configuration_policy", &t.configuration_policy}});
}

Status decode_inventory(const bj::value& v, Inventory& inv) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  if (auto r = f->integer("schema_version", inv.schema_version); !r) return r;
  if (auto r = decode_list(*f, "package_sources", inv.package_sources, decode_source); !r) return r;
  if (auto r = decode_list(*f, "build_profiles", inv.build_profiles, decode_profile); !r) return r;
  if (auto r = decode_list(*f, "configuration_policies", inv.configuration_policies, decode_policy); !r) return r;
  if (auto r = decode_list(*f, "hosts", inv.hosts, decode_host); !r) return r;
  if (auto r = decode_list(*f, "targets", inv.targets, decode_target); !r) return r;
  // finish on the top level runs only after every list has decoded.
  return f->finish();
}

bj::array texts(const std::vector<std::string>& items) {
  bj::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

bj::object ssh_json(const SSH& s) {
  return {{"target", s.target}, {"port", s.port}, {"known_hosts", s.known_hosts}, {"identity", s.identity}};
}

}  // namespace

Result<Inventory> Parse(std::string_view bytes) {
  // The 1 MiB bound (kMaxBytes, 1048576 bytes) is checked before any parsing.
  if (bytes.size() > kMaxBytes) return fail("inventory exceeds 1 MiB", ErrorKind::too_large);
  // parse_first reports whether bytes follow the first value. Trailing data is rejected only after
  // decoding, so a malformed document reports its decode error first.
  auto parsed = json::parse_first(bytes);
  if (!parsed) return fail("decode inventory", parsed.error());
  Inventory inv;
  if (auto r = decode_inventory(parsed->value, inv); !r) return fail("decode inventory", r.error());
  if (parsed->trailing) return fail("inventory contains trailing data", ErrorKind::invalid);
  // Validate sees only a fully decoded inventory.
  if (auto r = Validate(inv); !r) return fail(r.error());
  return inv;
}

Result<Inventory> Load(const std::string& path) {
  if (!files::is_clean_absolute(path)) return fail("inventory path must be clean and absolute", ErrorKind::invalid);
  auto info = files::examine(path);
  // Any group or other permission bit fails: mode 0600 passes, 0640 does not. The size is checked
  // here and again by read_bounded, which also refuses a file that has grown past the limit since
  // examine.
  if (!info || !info->regular || (info->perm & 077) != 0 || info->size > kMaxBytes)
    return fail("inventory must be a private bounded regular file", ErrorKind::invalid);
  auto bytes = files::read_bounded(path, kMaxBytes);
  if (!bytes) {
    // Gives the same message and kind as Parse's size check.
    if (bytes.error().is(ErrorKind::too_large)) return fail("inventory exceeds 1 MiB", ErrorKind::too_large);
    return fail("read inventory", bytes.error());
  }
  return Parse(*bytes);
}

std::string ToJSON(const Inventory& inv) {
  bj::object o;
  o["schema_version"] = inv.schema_version;
  bj::array sources;
  for (const auto& s : inv.package_sources) {
    bj::object so{{"id", s.id}, {"base_url", s.base_url}, {"token_file", s.token_file}};
    // forge_token_file and webhook_secret_file are written only when set, and trusted_senders only
    // when non-empty.
    if (s.forge_token_file) so["forge_token_file"] = *s.forge_token_file;
    so["owner"] = s.owner;
    so["repository"] = s.repository;
    if (s.webhook_secret_file) so["webhook_secret_file"] = *s.webhook_secret_file;
    if (!s.trusted_senders.empty()) so["trusted_senders"] = texts(s.trusted_senders);
    sources.push_back(std::move(so));
  }
  o["package_sources"] = std::move(sources);
  // build_profiles is left out when empty. package_sources, configuration_policies, hosts and
  // targets are always written, possibly as empty arrays.
  if (!inv.build_profiles.empty()) {
    bj::array profiles;
    for (const auto& p : inv.build_profiles) profiles.push_back(bj::object{{"id", p.id}, {"path", p.path}, {"sha256", p.sha256}});
    o["build_profiles"] = std::move(profiles);
  }
  bj::array policies;
  for (const auto& p : inv.configuration_policies) {
    bj::array env;
    for (const auto& e : p.environment) {
      bj::object eo{{"key", e.key}, {"type", e.type}, {"required", e.required}};
      // A max_length of 0 is left out, so a decoded 0 and an absent key write back the same way.
      if (e.max_length != 0) eo["max_length"] = e.max_length;
      if (!e.allowed_values.empty()) eo["allowed_values"] = texts(e.allowed_values);
      env.push_back(std::move(eo));
    }
    // secret_references is always written, even as an empty array.
    policies.push_back(bj::object{{"id", p.id}, {"environment", std::move(env)}, {"secret_references", texts(p.secret_references)}});
  }
  o["configuration_policies"] = std::move(policies);
  bj::array hosts;
  for (const auto& h : inv.hosts)
    hosts.push_back(bj::object{{"id", h.id}, {"name", h.name}, {"observe", ssh_json(h.observe)}, {"deploy", ssh_json(h.deploy)}});
  o["hosts"] = std::move(hosts);
  bj::array targets;
  for (const auto& t : inv.targets)
    targets.push_back(bj::object{{"id", t.id},
                                 {"host_id", t.host_id},
                                 {"service", t.service},
                                 {"environment", t.environment},
                                 {"package_source_id", t.package_source_id},
                                 {"activation_policy", t.activation_policy},
                                 {"package", t.package},
                                 {"artifact_pattern", t.artifact_pattern},
                                 {"manifest_name", t.manifest_name},
                                 {"configuration_policy", t.configuration_policy}});
  o["targets"] = std::move(targets);
  // boost::json objects keep insertion order, which gives the key order of the output.
  return json::encode(o);
}

}  // namespace vost::inventory
