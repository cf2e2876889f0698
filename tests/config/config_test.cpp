/*
 * Tests the console configuration in two layers: Parse takes a JSON string and checks each field,
 * while Load also applies file rules (an absolute clean path, a private regular file that is not a
 * symlink, a size bound) and handles a schema-1 file. valid() builds a schema-2 document that
 * passes, and most cases overwrite one key of it and compare the result through error_of.
 * LegacyTransition writes a schema-1 server.json beside a schema-2 server-v2.json; the loaded
 * result takes its values from the schema-2 companion. Load accepts schema 1 or 2, while Parse
 * requires 2.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "build_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace bj = boost::json;
using vost::config::Load;
using vost::config::Parse;
using vost::testing::TempDir;

namespace {

// Every key here is one the field rules check. A case swaps a single value, so the message it gets
// back can only come from that field.
bj::object valid() {
  return {{"schema_version", 2},
          {"listen", "127.0.0.1:8080"},
          {"listen_scope", "loopback"},
          {"origin", "https://console.example.test"},
          {"rp_id", "example.test"},
          {"database", "/var/lib/vost/console.db"},
          {"candidate_root", "/var/lib/vost/candidates"},
          {"onboarding_root", "/var/lib/vost/onboarding"},
          {"vost_binary", "/usr/lib/vost/vost"},
          {"inventory", "/etc/vost/inventory.json"},
          {"session_cookie", "__Host-vost_session"}};
}

// Success becomes the string "ok" so that passing and failing cases share one EXPECT_EQ against
// the expected message.
std::string error_of(const bj::object& doc) {
  auto r = Parse(bj::serialize(doc));
  return r ? std::string("ok") : r.error().message;
}

// Key names the field that gets overwritten. Want is either "ok" or the exact error message; name
// only labels a failing case.
struct Case {
  const char* name;
  const char* key;
  bj::value value;
  const char* want;
};

}  // namespace

TEST(ConfigParse, FieldRules) {
  const char* listen_bad = "console listen address is invalid";
  const char* scope_bad = "console listen address does not match its declared scope";
  const char* origin_bad = "console origin must be an exact HTTPS host at or beneath its RP ID";
  const Case cases[] = {
      {"port zero", "listen", "127.0.0.1:0", listen_bad},
      {"port too big", "listen", "127.0.0.1:65536", listen_bad},
      {"no port", "listen", "127.0.0.1", listen_bad},
      {"space", "listen", "127.0.0.1:80 ", listen_bad},
      {"localhost", "listen", "localhost:8080", scope_bad},
      {"other ipv4", "listen", "127.0.0.2:8080", scope_bad},
      {"ipv6 loopback", "listen", "[::1]:8080", scope_bad},
      {"unknown scope", "listen_scope", "public", scope_bad},
      {"subdomain origin", "origin", "https://console.example.test", "ok"},
      {"trailing slash", "origin", "https://console.example.test/", origin_bad},
      {"explicit port", "origin", "https://console.example.test:443", origin_bad},
      {"http scheme", "origin", "http://console.example.test", origin_bad},
      {"upper case", "origin", "https://Console.example.test", origin_bad},
      {"prefix only", "origin", "https://example.test.evil", origin_bad},
      {"suffix without dot", "origin", "https://badexample.test", origin_bad},
      {"user info", "origin", "https://u@console.example.test", origin_bad},
      {"rp id ip", "rp_id", "127.0.0.1", origin_bad},
      {"relative db", "database", "var/console.db", "console database path must be clean and absolute"},
      {"dotted root", "candidate_root", "/var/./c", "console candidate root path must be clean and absolute"},
      {"tab onboarding", "onboarding_root", "/var/a\tb", "console onboarding root path must be clean and absolute"},
      {"trailing slash bin", "vost_binary", "/usr/bin/", "console Vost binary path must be clean and absolute"},
      {"doubled inv", "inventory", "/etc//inv.json", "console inventory path must be clean and absolute"},
      {"cookie", "session_cookie", "vost_session", "console session cookie must be __Host-vost_session"},
      {"schema", "schema_version", 3, "console config schema_version must be 2"},
      {"unknown key", "extra", 1, "decode console config: unknown field \"extra\""},
      {"wrong type", "listen", 8080, "decode console config: field \"listen\" must be a string, not an integer"},
  };
  for (const auto& c : cases) {
    auto doc = valid();
    // operator[] replaces the key when it already exists and adds it when it does not; that is how
    // the "extra" case gets in.
    doc[c.key] = c.value;
    EXPECT_EQ(error_of(doc), c.want) << c.name;
  }
  // An origin equal to the RP ID is accepted, and so is a subdomain of it.
  auto rp_equal = valid();
  rp_equal["origin"] = "https://example.test";
  EXPECT_EQ(error_of(rp_equal), "ok");
  // A wildcard listen address passes here only because its scope is declared as container_private
  // at the same time.
  auto container = valid();
  container["listen"] = "0.0.0.0:80";
  container["listen_scope"] = "container_private";
  EXPECT_EQ(error_of(container), "ok");
}

// Batch size must be 1 to 256: 256 passes while 0 and 257 fail. Each later case keeps batch 1 and
// breaks one other part: a URL with no path, a URL with a query, plain http, or a relative
// credential path.
TEST(ConfigParse, Farwatch) {
  const char* bad = "console Farwatch export authority is invalid";
  struct FarwatchCase {
    std::string url, credential;
    int batch;
    std::string want;
  } cases[] = {
      {"https://collector.example/ingest", "/etc/vost/farwatch", 256, "ok"},
      {"https://collector.example/ingest", "/etc/vost/farwatch", 0, bad},
      {"https://collector.example/ingest", "/etc/vost/farwatch", 257, bad},
      {"https://collector.example", "/etc/vost/farwatch", 1, bad},
      {"https://collector.example/ingest?x=1", "/etc/vost/farwatch", 1, bad},
      {"http://collector.example/ingest", "/etc/vost/farwatch", 1, bad},
      {"https://collector.example/ingest", "etc/farwatch", 1, bad},
  };
  for (const auto& c : cases) {
    auto doc = valid();
    doc["farwatch"] = bj::object{{"url", c.url}, {"credential_file", c.credential}, {"batch_size", c.batch}};
    EXPECT_EQ(error_of(doc), c.want) << c.url << " " << c.batch;
  }
  auto doc = valid();
  // An unknown key inside the farwatch object is reported with its dotted path.
  doc["farwatch"] = bj::object{{"url", "https://c.example/i"}, {"credential_file", "/f"}, {"batch_size", 1}, {"x", 1}};
  EXPECT_EQ(error_of(doc), "decode console config: unknown field \"farwatch.x\"");
}

// Optional: absent keeps the peer as the client; present, every entry must be a prefix, and
// the key survives the document form.
TEST(ConfigParse, TrustedProxies) {
  // Without the key, the list is empty.
  EXPECT_TRUE(Parse(bj::serialize(valid()))->trusted_proxies.empty());
  const struct {
    bj::value value;
    std::string want;
  } cases[] = {
      {bj::array{"127.0.0.1/32", "::1/128", "10.0.0.0/8"}, "ok"},
      {bj::array{}, "ok"},
      {bj::array{"127.0.0.1"}, "console trusted proxy \"127.0.0.1\" is not an address prefix"},
      {bj::array{"127.0.0.1/33"}, "console trusted proxy \"127.0.0.1/33\" is not an address prefix"},
      {bj::array{"proxy.example/32"}, "console trusted proxy \"proxy.example/32\" is not an address prefix"},
      {bj::array{"10.0.0.0/-1"}, "console trusted proxy \"10.0.0.0/-1\" is not an address prefix"},
      {"127.0.0.1/32", "decode console config: field \"trusted_proxies\" must be an array, not a string"},
  };
  // An empty array is accepted. A bare address with no length, /33 on IPv4, a hostname and a
  // negative length are each refused, with the entry quoted in the message.
  for (const auto& c : cases) {
    auto doc = valid();
    doc["trusted_proxies"] = c.value;
    EXPECT_EQ(error_of(doc), c.want) << bj::serialize(c.value);
  }
  auto doc = valid();
  doc["trusted_proxies"] = bj::array{"127.0.0.1/32"};
  auto parsed = Parse(bj::serialize(doc));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trusted_proxies, std::vector<std::string>{"127.0.0.1/32"});
  // A Parse of ToJSON's output gives back the same list. ToJSON leaves the key out when the list
  // is empty, so a document without it stays without it.
  EXPECT_EQ(Parse(ToJSON(*parsed))->trusted_proxies, parsed->trusted_proxies);
  EXPECT_EQ(ToJSON(*Parse(bj::serialize(valid()))).find("trusted_proxies"), std::string::npos);
}

// Trailing whitespace is allowed, but any other trailing byte is refused.
TEST(ConfigParse, TrailingDataAndSize) {
  std::string one = bj::serialize(valid());
  EXPECT_TRUE(Parse(one + " \n\t"));
  EXPECT_EQ(Parse(one + "x").error().message, "console config contains trailing data");
  // 1048577 is 1 MiB plus one byte. It is reported as too_large even though it is only spaces, so
  // the size is judged before the content.
  EXPECT_EQ(Parse(std::string(1048577, ' ')).error().message, "console config exceeds 1 MiB");
  EXPECT_TRUE(Parse(std::string(1048577, ' ')).error().is(vost::ErrorKind::too_large));
}

// Modes 0600 and 0400 pass, while group-readable 0640 and executable 0700 fail. A symlink is
// refused even though it points at a valid file.
TEST(ConfigLoad, FileRules) {
  TempDir dir;
  std::string body = bj::serialize(valid());
  const char* private_msg = "console config must be a private bounded regular file";
  EXPECT_TRUE(Load(dir.write("ok.json", body, 0600)));
  EXPECT_TRUE(Load(dir.write("ro.json", body, 0400)));
  EXPECT_EQ(Load(dir.write("shared.json", body, 0640)).error().message, private_msg);
  EXPECT_EQ(Load(dir.write("exec.json", body, 0700)).error().message, private_msg);
  ASSERT_EQ(::symlink(dir.file("ok.json").c_str(), dir.file("link.json").c_str()), 0);
  EXPECT_EQ(Load(dir.file("link.json")).error().message, private_msg);
  EXPECT_EQ(Load(dir.path() + "//ok.json").error().message, "console config path must be clean and absolute");
  EXPECT_EQ(Load("relative.json").error().message, "console config path must be clean and absolute");
  EXPECT_TRUE(Load(dir.file("missing.json")).error().is(vost::ErrorKind::not_found));
  // Load gives one generic message for two concatenated documents, bad JSON and a float
  // schema_version, where Parse would say "trailing data".
  EXPECT_EQ(Load(dir.write("two.json", body + body)).error().message, "console config is invalid");
  EXPECT_EQ(Load(dir.write("nojson.json", "{")).error().message, "console config is invalid");
  EXPECT_EQ(Load(dir.write("float.json", R"({"schema_version": 2.0})")).error().message, "console config is invalid");
  // The unknown field "x" in the v3 case does not change the message, so the schema version is
  // checked before the other fields are decoded.
  EXPECT_EQ(Load(dir.write("none.json", "{}")).error().message, "console config schema_version must be 1 or 2");
  EXPECT_EQ(Load(dir.write("v3.json", R"({"schema_version":3,"x":1})")).error().message,
            "console config schema_version must be 1 or 2");
}

// A file that passes the private-file rule but cannot be read is reported with its cause,
// not as an oversized file.
TEST(ConfigLoad, ReadFailureNamesItsCause) {
  // Only root can make a 0600 file that the unprivileged child is unable to open.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file must be unreadable yet mode 0600";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  std::string path = dir.write("root.json", bj::serialize(valid()), 0600);
  // The lambda runs in the child, and its message string is what comes back.
  std::string got = vost::testing::InUnprivilegedChild([&] {
    auto r = Load(path);
    return r ? std::string("ok") : r.error().message;
  });
  EXPECT_EQ(got, "read console config: open " + path + ": Permission denied");
  // A file over the bound is refused by the same private-bounded rule, not with a size message.
  auto big = Load(dir.write("big.json", std::string(1048577, ' ')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "console config must be a private bounded regular file");
}

// Legacy is a schema-1 document with a gitea block. Current is the schema-2 companion that load()
// writes beside it as server-v2.json.
class LegacyTransition : public ::testing::Test {
 protected:
  TempDir dir;
  bj::object legacy, current;

  void SetUp() override {
    // The forge origin and owner come from build settings. The inventory and token paths point
    // into the temp dir, so the files can be created and their modes changed.
    legacy = {{"schema_version", 1},
              {"listen", "127.0.0.1:8080"},
              {"listen_scope", "loopback"},
              {"origin", "https://console.example.test"},
              {"rp_id", "example.test"},
              {"database", "/var/lib/vost/console.db"},
              {"candidate_root", "/var/lib/vost/candidates"},
              {"inventory", dir.file("inventory.json")},
              {"session_cookie", "__Host-vost_session"},
              {"gitea",
               bj::object{{"base_url", VOST_LEGACY_FORGE_ORIGIN},
                          {"token_file", dir.file("gitea-token")},
                          {"owner", VOST_LEGACY_FORGE_OWNER},
                          {"repository", "vost-dev"}}}};
    current = valid();
    // The companion differs from the legacy file in its inventory and farwatch, so the result
    // shows which document supplied them.
    current["inventory"] = dir.file("inventory-v2.json");
    current["farwatch"] = bj::object{{"url", "https://c.example/i"}, {"credential_file", "/f"}, {"batch_size", 7}};
    // These create the files the legacy document names. Refusals later loosens the token file's
    // mode.
    dir.write("inventory.json", "{}");
    dir.write("gitea-token", "t");
  }
  // Both files are rewritten on every call, so changes made to legacy or current between calls
  // take effect on the next load.
  vost::Result<vost::config::Config> load(const std::string& name = "server.json") {
    dir.write("server-v2.json", bj::serialize(current));
    return Load(dir.write(name, bj::serialize(legacy)));
  }
};

// Inventory, onboarding_root and farwatch all come from the companion; the legacy document has no
// onboarding_root or farwatch at all.
TEST_F(LegacyTransition, YieldsTheCompanion) {
  auto c = load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->inventory, dir.file("inventory-v2.json"));
  EXPECT_EQ(c->onboarding_root, "/var/lib/vost/onboarding");
  ASSERT_TRUE(c->farwatch);
  EXPECT_EQ(c->farwatch->batch_size, 7);
}

TEST_F(LegacyTransition, Refusals) {
  // The companion is still written beside it, but a legacy file with any name other than
  // server.json is refused.
  EXPECT_EQ(load("other.json").error().message, "legacy Console transition authority is invalid");
  // The two documents must name the same database; each change below is undone before the next one
  // is tried.
  current["database"] = "/var/lib/vost/other.db";
  EXPECT_EQ(load().error().message, "legacy and schema-2 Console identities differ");
  current["database"] = "/var/lib/vost/console.db";
  // A repository other than vost-dev fails the transition check.
  legacy["gitea"].as_object()["repository"] = "other";
  EXPECT_EQ(load().error().message, "legacy Console transition authority is invalid");
  legacy["gitea"].as_object()["repository"] = "vost-dev";
  ::chmod(dir.file("gitea-token").c_str(), 0644);
  EXPECT_EQ(load().error().message,
            "legacy package credential: console config must be a private bounded regular file");
  ::chmod(dir.file("gitea-token").c_str(), 0600);
  // The legacy document is decoded strictly as well, under its own message prefix.
  legacy["extra"] = true;
  EXPECT_EQ(load().error().message, "decode legacy console config: unknown field \"extra\"");
}
