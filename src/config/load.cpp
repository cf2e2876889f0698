/*
 * Loads the server configuration: the file must first pass the private-file rule, is read with a
 * size bound, and its schema_version is probed loosely. Version 2 goes to Parse, which decodes
 * strictly, rejects trailing data and validates; version 1 goes to the transition path, which
 * accepts the legacy file only as a marker and returns the schema 2 companion beside it after
 * checking that both describe the same installation. ToJSON writes a Config back in a fixed key
 * order.
 */
#include "build_settings.hpp"
#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace vost::config {
namespace {

namespace bj = boost::json;

// The configuration's private file rule: clean absolute path, no final link,
// a regular file with exactly the required permission or 0400, at most 1 MiB.
Status secure_file(const std::string& path, mode_t required) {
  if (!files::is_clean_absolute(path)) return fail("console config path must be clean and absolute", ErrorKind::invalid);
  auto info = files::examine(path);
  if (!info) return fail(info.error());
  // With required 0600, modes 0600 and 0400 pass and 0640 fails; a file over kMaxBytes (1048576)
  // fails even at the right mode.
  if (!info->regular || (info->perm != required && info->perm != 0400) || info->size > kMaxBytes)
    return fail("console config must be a private bounded regular file", ErrorKind::invalid);
  return {};
}

Result<std::string> read_config(const std::string& path) {
  // The read is bounded again because the file can change after secure_file examined it.
  auto bytes = files::read_bounded(path, kMaxBytes);
  if (bytes) return bytes;
  // An oversized read keeps its too_large kind but gets the same message Parse gives.
  if (bytes.error().is(ErrorKind::too_large)) return fail("console config exceeds 1 MiB", ErrorKind::too_large);
  return fail("read console config", bytes.error());
}

Status decode_farwatch(const bj::object& obj, Farwatch& out) {
  json::Fields f(obj, "farwatch");
  if (auto r = f.text("url", out.url); !r) return r;
  if (auto r = f.text("credential_file", out.credential_file); !r) return r;
  if (auto r = f.integer("batch_size", out.batch_size); !r) return r;
  return f.finish();
}

Status decode_config(const bj::value& v, Config& c) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  // Ten string keys are read from one table in the order listed, after schema_version.
  const std::pair<const char*, std::string*> texts[] = {
      {"listen", &c.listen},           {"listen_scope", &c.listen_scope},     {"origin", &c.origin},
      {"rp_id", &c.rp_id},             {"database", &c.database},             {"candidate_root", &c.candidate_root},
      {"onboarding_root", &c.onboarding_root}, {"vost_binary", &c.vost_binary}, {"inventory", &c.inventory},
      {"session_cookie", &c.session_cookie}};
  if (auto r = f->integer("schema_version", c.schema_version); !r) return r;
  for (const auto& [key, out] : texts)
    if (auto r = f->text(key, *out); !r) return r;
  const bj::object* farwatch = nullptr;
  // When object leaves the pointer null, farwatch is not decoded and c.farwatch stays empty.
  if (auto r = f->object("farwatch", farwatch); !r) return r;
  if (farwatch) {
    Farwatch fw;
    if (auto r = decode_farwatch(*farwatch, fw); !r) return r;
    c.farwatch = std::move(fw);
  }
  if (auto r = f->texts("trusted_proxies", c.trusted_proxies); !r) return r;
  return f->finish();
}

struct LegacyGitea {
  std::string base_url, token_file, owner, repository;
};

struct LegacyConfig {
  std::int64_t schema_version = 0;
  std::string listen, listen_scope, origin, rp_id, database, candidate_root, inventory, session_cookie;
  std::optional<LegacyGitea> gitea;
};

// Reads the schema 1 layout: eight string keys and an optional gitea object whose four keys are
// closed with their own finish before the outer object's.
Status decode_legacy(const bj::value& v, LegacyConfig& c) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  const std::pair<const char*, std::string*> texts[] = {
      {"listen", &c.listen},       {"listen_scope", &c.listen_scope}, {"origin", &c.origin},
      {"rp_id", &c.rp_id},         {"database", &c.database},         {"candidate_root", &c.candidate_root},
      {"inventory", &c.inventory}, {"session_cookie", &c.session_cookie}};
  if (auto r = f->integer("schema_version", c.schema_version); !r) return r;
  for (const auto& [key, out] : texts)
    if (auto r = f->text(key, *out); !r) return r;
  const bj::object* gitea = nullptr;
  if (auto r = f->object("gitea", gitea); !r) return r;
  if (gitea) {
    LegacyGitea g;
    json::Fields gf(*gitea, "gitea");
    const std::pair<const char*, std::string*> gt[] = {
        {"base_url", &g.base_url}, {"token_file", &g.token_file}, {"owner", &g.owner}, {"repository", &g.repository}};
    for (const auto& [key, out] : gt)
      if (auto r = gf.text(key, *out); !r) return r;
    if (auto r = gf.finish(); !r) return r;
    c.gitea = std::move(g);
  }
  return f->finish();
}

// A schema 1 file only marks an installation that has staged its schema 2 files beside it.
Result<Config> load_legacy_transition(const std::string& path, std::string_view bytes) {
  auto parsed = json::parse_first(bytes);
  LegacyConfig legacy;
  if (!parsed) return fail("decode legacy console config", parsed.error());
  if (auto r = decode_legacy(parsed->value, legacy); !r) return fail("decode legacy console config", r.error());
  // Trailing data is checked only after the first value decoded, so a malformed value reports the
  // decode error instead.
  if (parsed->trailing) return fail("legacy console config contains trailing data", ErrorKind::invalid);

  const std::string dir = files::dir(path);
  // Every condition must hold; with the file at /srv/c/server.json, inventory must be
  // /srv/c/inventory.json and the gitea token file /srv/c/gitea-token, while base URL and owner
  // must equal the build-time values.
  bool authority = files::base(path) == "server.json" && legacy.schema_version == 1 &&
                   legacy.inventory == files::join(dir, "inventory.json") && legacy.gitea &&
                   legacy.gitea->token_file == files::join(dir, "gitea-token") &&
                   legacy.gitea->base_url == VOST_LEGACY_FORGE_ORIGIN && legacy.gitea->owner == VOST_LEGACY_FORGE_OWNER &&
                   legacy.gitea->repository == "vost-dev";
  if (!authority) return fail("legacy Console transition authority is invalid", ErrorKind::invalid);
  // The legacy inventory and token file must still pass the private-file rule, though neither is
  // read here.
  if (auto r = secure_file(legacy.inventory, 0600); !r) return fail("legacy inventory", r.error());
  if (auto r = secure_file(legacy.gitea->token_file, 0600); !r) return fail("legacy package credential", r.error());
  const std::string companion = files::join(dir, "server-v2.json");
  if (auto r = secure_file(companion, 0600); !r) return fail("schema-2 Console config", r.error());
  auto companion_bytes = read_config(companion);
  if (!companion_bytes) return fail(companion_bytes.error());
  // The companion is fully parsed and validated like any schema 2 file.
  auto current = Parse(*companion_bytes);
  if (!current) return fail(current.error());
  // The companion's inventory must be inventory-v2.json in the same directory, and its seven
  // identity fields must equal the legacy file's.
  bool same = current->inventory == files::join(dir, "inventory-v2.json") && current->listen == legacy.listen &&
              current->listen_scope == legacy.listen_scope && current->origin == legacy.origin &&
              current->rp_id == legacy.rp_id && current->database == legacy.database &&
              current->candidate_root == legacy.candidate_root && current->session_cookie == legacy.session_cookie;
  if (!same) return fail("legacy and schema-2 Console identities differ", ErrorKind::invalid);
  // Only the companion's config is returned; nothing from the legacy file carries into it.
  return current;
}

}  // namespace

Result<Config> Parse(std::string_view bytes) {
  // Parse checks the size itself because it can also be given bytes that did not come from
  // read_config.
  if (bytes.size() > kMaxBytes) return fail("console config exceeds 1 MiB", ErrorKind::too_large);
  auto parsed = json::parse_first(bytes);
  if (!parsed) return fail("decode console config", parsed.error());
  Config c;
  if (auto r = decode_config(parsed->value, c); !r) return fail("decode console config", r.error());
  if (parsed->trailing) return fail("console config contains trailing data", ErrorKind::invalid);
  // Validation runs only on a fully decoded document with no trailing data.
  if (auto r = Validate(c); !r) return fail(r.error());
  return c;
}

Result<Config> Load(const std::string& path) {
  if (auto r = secure_file(path, 0600); !r) return fail(r.error());
  auto bytes = read_config(path);
  if (!bytes) return fail(bytes.error());
  // Lenient probe of the schema version only: other keys are ignored here.
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return fail("console config is invalid", ErrorKind::invalid);
  std::int64_t version = 0;
  // An absent or null schema_version leaves version 0, which falls through to the error below.
  if (auto it = doc->get_object().find("schema_version"); it != doc->get_object().end() && !it->value().is_null()) {
    // Only an int64 is accepted, so 2.0 or "2" is refused rather than coerced.
    if (!it->value().is_int64()) return fail("console config is invalid", ErrorKind::invalid);
    version = it->value().get_int64();
  }
  if (version == kSchemaVersion) return Parse(*bytes);
  if (version == 1) return load_legacy_transition(path, *bytes);
  // With kSchemaVersion 2, a file declaring 3 gets "schema_version must be 1 or 2".
  return fail("console config schema_version must be 1 or " + std::to_string(kSchemaVersion), ErrorKind::invalid);
}

std::string ToJSON(const Config& c) {
  // boost::json::object keeps insertion order, which fixes the key order of the output.
  bj::object o;
  o["schema_version"] = c.schema_version;
  o["listen"] = c.listen;
  o["listen_scope"] = c.listen_scope;
  o["origin"] = c.origin;
  o["rp_id"] = c.rp_id;
  o["database"] = c.database;
  o["candidate_root"] = c.candidate_root;
  o["onboarding_root"] = c.onboarding_root;
  o["vost_binary"] = c.vost_binary;
  o["inventory"] = c.inventory;
  o["session_cookie"] = c.session_cookie;
  if (c.farwatch) {
    bj::object f;
    f["url"] = c.farwatch->url;
    f["credential_file"] = c.farwatch->credential_file;
    f["batch_size"] = c.farwatch->batch_size;
    o["farwatch"] = std::move(f);
  }
  // An empty proxy list is omitted rather than written as [].
  if (!c.trusted_proxies.empty()) {
    bj::array proxies;
    for (const auto& p : c.trusted_proxies) proxies.emplace_back(p);
    o["trusted_proxies"] = std::move(proxies);
  }
  return json::encode(o);
}

}  // namespace vost::config
