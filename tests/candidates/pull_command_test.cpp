// "vost-console candidate pull" through the built binary, against the simulated registry
// behind the real TLS proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/installation.hpp"
#include "packages/registry_site.hpp"
#include "platform/crypto.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::cmd {
namespace {

using vost::testing::Installation;
using vost::testing::RegistrySite;
using vost::testing::run;

// Fixture for the command-line pull. Each test gets an installation whose inventory points one
// target at the simulated registry, and whose database already holds the configuration revision
// that the pulls name.
class CandidatePull : public vost::testing::RegistryTest {
 protected:
  // Returns early when the base fixture marked the test skipped, so nothing below touches the
  // registry. Otherwise it publishes version 1.2.3 and keeps the digest the registry will serve,
  // because pull() must pass that exact value as -sha256.
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    digest_ = site_->publish("1.2.3", std::string(300000, 'p'));
    ::mkdir(inst_.dir.file("candidates").c_str(), 0700);
    // The observe and deploy SSH blocks differ only in the target user, so dssh starts as a copy
    // of ssh and only its target is overridden.
    boost::json::object ssh{{"target", "vost-observe@127.0.0.1"}, {"port", 22}, {"known_hosts", "/k"}, {"identity", "/i"}};
    boost::json::object dssh = ssh;
    dssh["target"] = "vost-deploy@127.0.0.1";
    // The inventory links everything by id. The target shop-staging names host web-1, package
    // source shop and configuration policy api. Its artifact_pattern expands {version} to
    // shop-api-1.2.3.tar.gz, which is the name the Failures test faults.
    boost::json::object inv{
        {"schema_version", 2},
        {"package_sources", boost::json::array{boost::json::object{
                                {"id", "shop"}, {"base_url", site_->base_url()}, {"token_file", site_->token_file()},
                                {"owner", RegistrySite::kOwner}, {"repository", RegistrySite::kRepository}}}},
        {"configuration_policies",
         boost::json::array{boost::json::object{{"id", "api"}, {"environment", boost::json::array{}},
                                                {"secret_references", boost::json::array{}}}}},
        {"hosts", boost::json::array{boost::json::object{{"id", "web-1"}, {"name", "Web"}, {"observe", ssh}, {"deploy", dssh}}}},
        {"targets", boost::json::array{boost::json::object{
                        {"id", "shop-staging"}, {"host_id", "web-1"}, {"service", RegistrySite::kService},
                        {"environment", "staging"}, {"package_source_id", "shop"}, {"activation_policy", "trusted_ci"},
                        {"package", RegistrySite::kPackage}, {"artifact_pattern", "shop-api-{version}.tar.gz"},
                        {"manifest_name", RegistrySite::kManifest}, {"configuration_policy", "api"}}}}};
    // Written before any run, because every pull() starts the binary fresh and it reads the
    // installation from disk.
    inst_.dir.write("inventory.json", boost::json::serialize(inv));

    // The revision the pulls bind to, recorded as the configuration form would.
    const std::string db = inst_.dir.file("db/console.db");
    // The account store and the console store are opened on the same database file.
    auto accounts = authsqlite::Open(db);
    ASSERT_TRUE(accounts) << accounts.error().message;
    auto console = store::Open(db);
    ASSERT_TRUE(console) << console.error().message;
    const Time now = system_now();
    // The revision's digest is revision_, the value pull() sends as -configuration-sha256, and its
    // target matches the inventory's only target.
    store::ConfigurationRevision r{"rev-1", "shop-staging", "", revision_, "operator-1", "{}", "{}", "null", now};
    // The revision is saved together with a configuration.stage audit row. EXPECT rather than
    // ASSERT lets a failure still fall through to the Close calls below.
    EXPECT_TRUE((*console)->SaveConfigurationRevision(
        r, {"audit-rev-1", "operator-1", "configuration.stage", "configuration", revision_, "staged", now}));
    (*console)->Close();
    (*accounts)->Close();
  }

  // Default arguments name the fixture's target, version, digest and revision. extra is appended
  // after them, and the unrecorded case in Failures relies on a repeated -configuration-sha256
  // taking the later value.
  vost::testing::Exit pull(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"candidate", "pull", "-config", inst_.config, "-target", "shop-staging",
                                  "-package-version", "1.2.3", "-sha256", digest_, "-configuration-sha256", revision_};
    args.insert(args.end(), extra.begin(), extra.end());
    // SSL_CERT_FILE hands the binary the simulated site's CA, so TLS to the proxy can be verified.
    return run(vost::testing::kBinary, args, {{"SSL_CERT_FILE", site_->ca_file()}, {"SSL_CERT_DIR", std::nullopt}});
  }

  std::string digest_;
  // A fixed digest, so every test binds to the same revision that SetUp saved.
  const std::string revision_ = crypto::sha256_hex("revision");
  Installation inst_;
};

// The expected id is "candidate-" plus the first 32 hex characters of sha256 over target, digest
// and revision joined by NUL bytes. std::string(1, '\0') is needed because a "\0" literal would
// convert to an empty string.
TEST_F(CandidatePull, StagesOnceAndPrintsOneLine) {
  const std::string id = "candidate-" + crypto::sha256_hex("shop-staging" + std::string(1, '\0') + digest_ +
                                                           std::string(1, '\0') + revision_)
                                            .substr(0, 32);
  // Both pulls must print exactly one JSON line and nothing on stderr. The first reports mutation
  // "staged", and the identical second one reports "none" with the same id.
  auto first = pull();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "{\"candidate_id\":\"" + id + "\",\"digest\":\"" + digest_ + "\",\"mutation\":\"staged\"}\n");
  EXPECT_EQ(first.err, "");
  auto second = pull();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "{\"candidate_id\":\"" + id + "\",\"digest\":\"" + digest_ + "\",\"mutation\":\"none\"}\n");
}

// Argument errors are checked with no environment at all, so they fail before any registry or TLS
// setup matters.
TEST_F(CandidatePull, Failures) {
  // Set first: the usage cases never reach the registry, and the later valid pull is answered with
  // 404 for the artifact.
  site_->fault("not-found shop-api-1.2.3.tar.gz");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"candidate"}, "vost-console: usage: vost-console candidate pull [options]\n"},
      {{"candidate", "push"}, "vost-console: usage: vost-console candidate pull [options]\n"},
      {{"candidate", "pull", "-config", inst_.config, "extra"},
       "vost-console: candidate pull accepts no positional arguments\n"},
  };
  // Each malformed command line must exit with status 1, put the single message on stderr and
  // print nothing on stdout.
  for (const auto& tc : cases) {
    auto r = run(vost::testing::kBinary, tc.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.out, "");
  }
  // Only a substring is checked, so extra text after the flag message does not break the test.
  auto flag = run(vost::testing::kBinary, {"candidate", "pull", "-nope"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_NE(flag.err.find("vost-console: flag provided but not defined: -nope\n"), std::string::npos) << flag.err;

  // With valid arguments the pull does reach the registry, and the 404 fault comes back as the
  // whole error line.
  auto refused = pull();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "vost-console: pull artifact: package registry returned 404 Not Found\n");
  EXPECT_EQ(refused.out, "");

  // A configuration the console never recorded is refused before anything is fetched.
  auto unrecorded = pull({"-configuration-sha256", std::string(64, 'e')});
  EXPECT_EQ(unrecorded.status, 1);
  EXPECT_EQ(unrecorded.err,
            "vost-console: candidate configuration revision is unavailable: console store: configuration revision not "
            "found\n");
}

}  // namespace
}  // namespace vost::cmd
