/*
 * Tests the inventory parser: Parse on JSON text, the ToJSON round trip, Load's file rules and
 * ArtifactName substitution. Small builders make one valid document; each rule case edits a fresh
 * copy once and compares the exact error message, or "ok" for success. File rules use modes set by
 * TempDir::write and an unprivileged child for the unreadable case.
 */
#include "inventory/inventory.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace bj = boost::json;
using vost::inventory::Parse;

namespace {

bj::object ssh(const std::string& user, int port = 22) {
  return {{"target", user + "@10.0.0.5"}, {"port", port}, {"known_hosts", "/etc/vost/known_hosts"},
          {"identity", "/etc/vost/id_" + user}};
}

// The observer uses vost-observe and the deployer vost-deploy; a case below shows the deployer may
// not use the observe user.
bj::object host(const std::string& id) {
  return {{"id", id}, {"name", "Web " + id}, {"observe", ssh("vost-observe")}, {"deploy", ssh("vost-deploy")}};
}

// Every target points at host web-1, source shop and policy api; only id and service vary, so a
// second target with the same service tests uniqueness.
bj::object target(const std::string& id, const std::string& service) {
  return {{"id", id},
          {"host_id", "web-1"},
          {"service", service},
          {"environment", "staging"},
          {"package_source_id", "shop"},
          {"activation_policy", "trusted_ci"},
          {"package", "shop-api"},
          {"artifact_pattern", "shop-api-{version}.tar.gz"},
          {"manifest_name", "manifest.json"},
          {"configuration_policy", "api"}};
}

// The baseline: schema 2, one source, one policy with one string field, one host and one target,
// with no build_profiles key, which the first case shows is accepted.
bj::object valid() {
  return {{"schema_version", 2},
          {"package_sources",
           bj::array{bj::object{{"id", "shop"},
                                {"base_url", "https://forge.example.test"},
                                {"token_file", "/etc/vost/registry-token"},
                                {"owner", "acme"},
                                {"repository", "shop"}}}},
          {"configuration_policies",
           bj::array{bj::object{
               {"id", "api"},
               {"environment", bj::array{bj::object{{"key", "LOG_LEVEL"},
                                                    {"type", "string"},
                                                    {"required", true},
                                                    {"max_length", 10},
                                                    {"allowed_values", bj::array{"debug", "info"}}}}},
               {"secret_references", bj::array{"db-password"}}}}},
          {"hosts", bj::array{host("web-1")}},
          {"targets", bj::array{target("shop-staging", "shop-api")}}};
}

// Folding success into "ok" lets each case compare success and failure in one EXPECT_EQ.
std::string check(const bj::object& doc) {
  auto r = Parse(bj::serialize(doc));
  return r ? std::string("ok") : r.error().message;
}

// Returns a reference so edits change doc in place; as_array and as_object throw if the shape
// differs.
bj::object& at(bj::object& doc, const char* list, std::size_t i = 0) { return doc[list].as_array()[i].as_object(); }

}  // namespace

TEST(InventoryParse, ValidDocumentRoundTrips) {
  auto inv = Parse(bj::serialize(valid()));
  ASSERT_TRUE(inv) << inv.error().message;
  // Compared as parsed JSON values, not as text.
  EXPECT_EQ(bj::parse(vost::inventory::ToJSON(*inv)), bj::value(valid()));
  // The result of FindTarget is dereferenced unchecked, so the target must be found.
  EXPECT_EQ(inv->FindTarget("shop-staging")->host_id, "web-1");
}

TEST(InventoryParse, Rules) {
  using Edit = std::function<void(bj::object&)>;
  // name labels a failure, edit changes a fresh copy of the baseline, and want is the exact
  // message or "ok".
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"no build profiles is fine", [](bj::object&) {}, "ok"},
      {"empty targets", [](bj::object& d) { d["targets"] = bj::array{}; },
       "inventory schema or collection count is invalid"},
      {"65 hosts",
       [](bj::object& d) {
         bj::array hosts;
         // Ids h100 to h164; the first is replaced by web-1 so the target's host still resolves
         // and only the count of 65 can fail.
         for (int i = 0; i < 65; ++i) hosts.push_back(host("h" + std::to_string(100 + i)));
         hosts[0] = host("web-1");
         d["hosts"] = hosts;
       },
       "inventory schema or collection count is invalid"},
      {"unknown key", [](bj::object& d) { at(d, "hosts")["extra"] = 1; },
       "decode inventory: unknown field \"hosts[0].extra\""},
      {"token word inside a key",
       [](bj::object& d) { at(at(d, "configuration_policies"), "environment")["key"] = "API_TOKEN_URL"; },
       "configuration policy api environment field is invalid"},
      {"integer with max_length",
       [](bj::object& d) {
         auto& f = at(at(d, "configuration_policies"), "environment");
         f["type"] = "integer";
         // allowed_values is removed so that max_length 10 on an integer is the only fault.
         f.erase("allowed_values");
       },
       "configuration policy api environment field is invalid"},
      {"integer without max_length",
       [](bj::object& d) {
         auto& f = at(at(d, "configuration_policies"), "environment");
         f["type"] = "integer";
         // With max_length 0 the integer field passes even though the string allowed_values stay.
         f["max_length"] = 0;
       },
       "ok"},
      {"repeated allowed value",
       [](bj::object& d) { at(at(d, "configuration_policies"), "environment")["allowed_values"] = bj::array{"a", "a"}; },
       "configuration policy api environment field is invalid"},
      {"repeated secret reference",
       [](bj::object& d) { at(d, "configuration_policies")["secret_references"] = bj::array{"db", "db"}; },
       "configuration policy api secret reference is invalid"},
      {"deployer with observe prefix",
       [](bj::object& d) { at(d, "hosts")["deploy"] = ssh("vost-observe"); },
       "host web-1 deployer: SSH endpoint is invalid"},
      {"second at sign",
       [](bj::object& d) { at(d, "hosts")["deploy"].as_object()["target"] = "vost-deploy@a@b"; },
       "host web-1 deployer: SSH endpoint is invalid"},
      {"semicolon", [](bj::object& d) { at(d, "hosts")["observe"].as_object()["target"] = "vost-observe@a;b"; },
       "host web-1 observer: SSH endpoint is invalid"},
      {"port zero", [](bj::object& d) { at(d, "hosts")["observe"] = ssh("vost-observe", 0); },
       "host web-1 observer: SSH endpoint is invalid"},
      {"relative identity", [](bj::object& d) { at(d, "hosts")["observe"].as_object()["identity"] = "id"; },
       "host web-1 observer: SSH trust path is invalid"},
      {"blank host name", [](bj::object& d) { at(d, "hosts")["name"] = "  "; }, "inventory host identity is invalid"},
      {"source with path", [](bj::object& d) { at(d, "package_sources")["base_url"] = "https://f.example/x"; },
       "inventory package source URL is invalid"},
      {"senders without secret",
       [](bj::object& d) { at(d, "package_sources")["trusted_senders"] = bj::array{"alice"}; },
       "inventory trusted senders require a webhook secret"},
      {"secret without forge token",
       [](bj::object& d) {
         // A webhook secret and senders without forge_token_file.
         auto& s = at(d, "package_sources");
         s["webhook_secret_file"] = "/etc/vost/hook";
         s["trusted_senders"] = bj::array{"alice"};
       },
       "inventory webhook authority is invalid"},
      {"senders out of order",
       [](bj::object& d) {
         // All three keys present, so only the order of the senders fails.
         auto& s = at(d, "package_sources");
         s["webhook_secret_file"] = "/etc/vost/hook";
         s["forge_token_file"] = "/etc/vost/forge";
         s["trusted_senders"] = bj::array{"bob", "alice"};
       },
       "inventory webhook authority is invalid"},
      {"senders repeated",
       [](bj::object& d) {
         auto& s = at(d, "package_sources");
         s["webhook_secret_file"] = "/etc/vost/hook";
         s["forge_token_file"] = "/etc/vost/forge";
         // A repeated sender gets a different message from an out-of-order one.
         s["trusted_senders"] = bj::array{"alice", "alice"};
       },
       "inventory trusted sender is invalid"},
      {"profile upper-case digest",
       [](bj::object& d) {
         // 64 upper-case A's fail with the identity message, while 64 'z' below fail with the
         // digest message.
         d["build_profiles"] = bj::array{bj::object{{"id", "cpp"}, {"path", "/p"}, {"sha256", std::string(64, 'A')}}};
       },
       "inventory build profile identity is invalid"},
      {"profile non-hex digest",
       [](bj::object& d) {
         d["build_profiles"] = bj::array{bj::object{{"id", "cpp"}, {"path", "/p"}, {"sha256", std::string(64, 'z')}}};
       },
       "inventory build profile digest is invalid"},
      {"production trusted ci", [](bj::object& d) { at(d, "targets")["environment"] = "production"; },
       "target shop-staging environment or activation policy is invalid"},
      {"same service twice",
       [](bj::object& d) { d["targets"].as_array().push_back(target("shop-other", "shop-api")); },
       "inventory target identity is invalid"},
      {"missing host", [](bj::object& d) { at(d, "targets")["host_id"] = "web-9"; },
       "inventory target identity is invalid"},
      {"version twice", [](bj::object& d) { at(d, "targets")["artifact_pattern"] = "{version}-{version}.tgz"; },
       "target shop-staging package contract is invalid"},
      {"unknown policy", [](bj::object& d) { at(d, "targets")["configuration_policy"] = "web"; },
       "target shop-staging configuration policy is invalid"},
  };
  // Each case starts from a fresh valid(), so edits never accumulate.
  for (const auto& c : cases) {
    auto doc = valid();
    c.edit(doc);
    EXPECT_EQ(check(doc), c.want) << c.name;
  }
  // A second JSON value after the document counts as trailing data.
  EXPECT_EQ(Parse(bj::serialize(valid()) + "{}").error().message, "inventory contains trailing data");
}

TEST(InventoryLoad, FileRules) {
  vost::testing::TempDir dir;
  std::string body = bj::serialize(valid());
  // Modes 0600 and 0400 pass; 0640 fails, and a missing file gets the same message.
  EXPECT_TRUE(vost::inventory::Load(dir.write("inv.json", body, 0600)));
  EXPECT_TRUE(vost::inventory::Load(dir.write("inv-ro.json", body, 0400)));
  const char* msg = "inventory must be a private bounded regular file";
  EXPECT_EQ(vost::inventory::Load(dir.write("shared.json", body, 0640)).error().message, msg);
  EXPECT_EQ(vost::inventory::Load(dir.file("missing.json")).error().message, msg);
  // A relative path is rejected with its own message, before any file check.
  EXPECT_EQ(vost::inventory::Load("inv.json").error().message, "inventory path must be clean and absolute");

  // Mode 0000 passes the private rule but cannot be read: the cause is reported, not a size.
  ::chmod(dir.path().c_str(), 0711);
  std::string locked = dir.write("locked.json", body, 0000);
  // Runs Load in an unprivileged child, since root reads mode 0000 files anyway; the 0711
  // directory mode lets that child reach the file.
  std::string got = vost::testing::InUnprivilegedChild([&] {
    auto r = vost::inventory::Load(locked);
    return r ? std::string("ok") : r.error().message;
  });
  // The message carries the full path and the system's error text.
  EXPECT_EQ(got, "read inventory: open " + locked + ": Permission denied");
}

TEST(InventoryArtifactName, Substitution) {
  vost::inventory::Target t;
  t.artifact_pattern = "api-{version}.tar.gz";
  EXPECT_EQ(*vost::inventory::ArtifactName(t, "1.2.3"), "api-1.2.3.tar.gz");
  // A slash in the version is rejected as a bad version.
  EXPECT_EQ(vost::inventory::ArtifactName(t, "1/2").error().message, "target package version is invalid");
  // "api-" plus 125 characters plus ".tar.gz" is 136 characters, rejected as a bad name rather
  // than a bad version.
  EXPECT_EQ(vost::inventory::ArtifactName(t, std::string(125, 'v')).error().message, "target artifact name is invalid");
}
