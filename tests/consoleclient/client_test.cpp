// "vost-console client" through the built binary: what it refuses before any request, and
// the whole path end to end, through the local TLS proxy to a console serving a simulated
// host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cmd/installation.hpp"
#include "consoleclient/client.hpp"
#include "host/client.hpp"
#include "host/simulated_host.hpp"
#include "httpclient/tls_site.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"
#include "support/process.hpp"

namespace vost::testing {
namespace {

namespace bj = boost::json;
using Args = std::vector<std::string>;

// The token is a credential in the accepted shape; the malformed variants below are built from it,
// and substr(7) drops its first seven characters.
const std::string kToken = "vmcred_0123456789abcdef01234567.abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
// The binary prints this for a missing or unknown subcommand, and also for a bare option with no
// subcommand.
const std::string kUsage =
    "vost-console: usage: vost-console client "
    "<targets|target|candidates|operations|configurations|stage|activate-nonproduction> [options]\n";

// Every check runs the built binary as a child process and inspects its exit status and output
// streams.
class ClientCommand : public ::testing::Test {
 protected:
  // The mode is set after writing so that the test controls the exact permission bits whatever the
  // process umask is.
  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir.write(name, content);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Nothing listens on the origin's port: a refusal that names no transport error came first.
  Exit client(Args args) {
    // Each argument list is run as the "client" subcommand.
    args.insert(args.begin(), "client");
    return run(kBinary, args);
  }
  TempDir dir;
  const std::string origin = "https://127.0.0.1:" + std::to_string(free_loopback_port());
};

TEST_F(ClientCommand, RefusesBeforeAnyRequest) {
  // The token plus a trailing line feed at mode 0600 passes every file check, as the end of the
  // test confirms.
  const std::string good = file("good", kToken + "\n", 0600);
  ::symlink(good.c_str(), dir.file("link").c_str());
  // Unknown options and stray words are argument errors. The origin must be https with no trailing
  // slash. Mode 0640 and 0400 are both refused, so only 0600 passes. A symlink to the good file is
  // refused, and so are 4096 extra bytes. A changed prefix and an inner space make the content
  // invalid.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{}, kUsage},
      {{"deploy"}, kUsage},
      {{"-target", "x"}, kUsage},
      {{"deploy", "-bogus", "1"}, "vost-console: invalid Console client arguments\n"},
      {{"targets", "stray"}, "vost-console: invalid Console client arguments\n"},
      {{"targets", "-origin", origin + "/", "-credential-file", good},
       "vost-console: Console origin or API path is invalid\n"},
      {{"targets", "-origin", "http://127.0.0.1:1", "-credential-file", good},
       "vost-console: Console origin or API path is invalid\n"},
      {{"targets", "-origin", origin, "-credential-file", "relative/token"},
       "vost-console: machine credential path must be clean and absolute\n"},
      {{"targets", "-origin", origin, "-credential-file", file("group", kToken, 0640)},
       "vost-console: machine credential must be a mode-0600 bounded regular file\n"},
      {{"targets", "-origin", origin, "-credential-file", file("readonly", kToken, 0400)},
       "vost-console: machine credential must be a mode-0600 bounded regular file\n"},
      {{"targets", "-origin", origin, "-credential-file", dir.file("link")},
       "vost-console: machine credential must be a mode-0600 bounded regular file\n"},
      {{"targets", "-origin", origin, "-credential-file", file("big", kToken + std::string(4096, ' '), 0600)},
       "vost-console: machine credential must be a mode-0600 bounded regular file\n"},
      {{"targets", "-origin", origin, "-credential-file", file("foreign", "wkr_" + kToken.substr(7), 0600)},
       "vost-console: machine credential file is invalid\n"},
      {{"targets", "-origin", origin, "-credential-file", file("spaced", "vmcred_01 23", 0600)},
       "vost-console: machine credential file is invalid\n"},
  };
  for (const auto& c : cases) {
    auto r = client(c.args);
    // Every refusal exits 1 and writes nothing to standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the text from the last "vost-console: " onward is compared, so anything written before
    // the final message is ignored.
    EXPECT_EQ(r.err.substr(r.err.rfind("vost-console: ")), c.err) << (c.args.empty() ? "" : c.args[0]);
  }
  // The good file passes every check: what fails is the connection.
  auto r = client({"targets", "-origin", origin, "-credential-file", good});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The good file gets past the credential checks; the failure comes from the unreachable origin,
  // so no credential message appears.
  EXPECT_EQ(r.err.find("machine credential"), std::string::npos) << r.err;
}

// A console serving one simulated host, behind nginx with a local CA; CI holds a credential
// made by the admin command.
class ClientEndToEnd : public ::testing::Test {
 protected:
  // Root is required because SetUp runs the admin command; either missing prerequisite skips the
  // test rather than failing it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the admin command runs as root only";
    if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The simulated host gets two targets, web-dev and web-prod, which the inventory below maps
    // onto it.
    sim = SimulatedHost::Start({.targets = {{"web-dev", "api"}, {"web-prod", "shop"}}}).value();
    std::string why;
    // The TLS site forwards only /api/v1/ to the console's plain HTTP port; clients reach the
    // console through it.
    site = TlsSite::start("    location /api/v1/ { proxy_pass http://127.0.0.1:" + std::to_string(inst.port) + "; }\n",
                          why);
    if (!site) GTEST_SKIP() << why;

    // Turns the simulator's SSH settings into the inventory's JSON form for the observe and deploy
    // access.
    auto ssh = [](const inventory::SSH& s) {
      return bj::object{{"target", s.target}, {"port", s.port}, {"known_hosts", s.known_hosts}, {"identity", s.identity}};
    };
    // Production targets get the human_passkey policy and all other targets get trusted_ci; the
    // remaining fields are the same for both targets.
    auto target = [&](const std::string& id, const std::string& service, const std::string& env) {
      return bj::object{{"id", id}, {"host_id", sim->host().id}, {"service", service}, {"environment", env},
                        {"package_source_id", "shop"},
                        {"activation_policy", env == "production" ? "human_passkey" : "trusted_ci"}, {"package", "api"},
                        {"artifact_pattern", "api-{version}.tgz"}, {"manifest_name", "m.json"},
                        {"configuration_policy", "api"}};
    };
    // The installation's inventory is read with a bound of 1 << 20 bytes (1 MiB), then its hosts
    // and targets are replaced.
    auto inv = bj::parse(files::read_bounded(inst.dir.file("inventory.json"), 1 << 20).value()).as_object();
    inv["hosts"] = bj::array{bj::object{{"id", sim->host().id}, {"name", "Sim"}, {"observe", ssh(sim->host().observe)},
                                        {"deploy", ssh(sim->host().deploy)}}};
    inv["targets"] = bj::array{target("web-dev", "api", "development"), target("web-prod", "shop", "production")};
    ::unlink(inst.dir.file("inventory.json").c_str());
    inst.dir.write("inventory.json", bj::serialize(inv));

    // Besides read scopes, the credential holds only the non-production activation scope, and it
    // is granted only web-dev.
    credential = inst.secrets + "/ci.token";
    auto made = run(kBinary, {"admin", "machine-credential", "create", "-config", inst.config, "-name", "ci", "-out",
                              credential, "-scope", "services:read", "-scope", "operations:read", "-scope",
                              "operations:activate_nonproduction", "-target", "web-dev"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void TearDown() override { server.reset(); }

  // A configuration staged on the host and recorded, and a candidate of it; gives the candidate.
  store::Candidate stage(const std::string& target, const std::string& service) {
    host::Client hosts;
    auto deadline = sshclient::deadline_in(std::chrono::minutes(1));
    // The document is written by hand in canonical form: no base key, an empty environment, null
    // references. Its digest is taken over exactly these bytes.
    std::string document = "{\"schema_version\":1,\"target_id\":\"" + target +
                           "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"" + service + "\"},"
                           "\"build\":{},\"deployment\":{}},\"environment\":{},\"secret_references\":null}";
    std::string digest = crypto::sha256_hex(document);
    EXPECT_TRUE(hosts.StageConfiguration({}, deadline, sim->host(), target,
                                         "{\"document\":" + document + ",\"configuration_sha256\":\"" + digest + "\"}"));
    // The host's active configuration digest after staging becomes the recorded revision's base.
    std::string base = hosts.Observe({}, sim->host(), target).value().ActiveConfigurationDigest;
    std::string artifact = inst.dir.write(target + ".tgz", "release of " + target + "\n");
    auto s = store::Open(inst.dir.file("db/console.db")).value();
    Time now = system_now();
    // The revision and its audit entry go straight into the store, bypassing the console form.
    EXPECT_TRUE(s->SaveConfigurationRevision({"rev-" + target, target, base, digest, "operator", "{}", "{}", "[]", now},
                                             {"audit-rev-" + target, "operator", "configuration.stage", "target", target,
                                              "s", now}));
    // The candidate's digest is the SHA-256 of exactly the artifact bytes written above.
    store::Candidate c{"cand-" + target, target, sim->host().id, service, service, "1.0", target + ".tgz",
                       crypto::sha256_hex("release of " + target + "\n"), digest, artifact, "{}", false, now};
    EXPECT_TRUE(s->SaveCandidate(c, {"audit-cand-" + target, "operator", "candidate.stage", "candidate", c.ID, "s", now}));
    // The store is closed before serve() starts the console process.
    s->Close();
    return c;
  }

  void serve() {
    // VOST_CONSOLE_LISTEN is removed from the child's environment so that the installation's
    // server arguments decide where it listens.
    server = std::make_unique<Child>(kBinary, inst.server_args(), std::map<std::string, std::optional<std::string>>{
                                                                      {"VOST_CONSOLE_LISTEN", std::nullopt}});
    // The loop waits at most 600 × 50 ms, which is 30 seconds.
    for (int i = 0; i < 600 && !port_answers(inst.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port_answers(inst.port));
  }

  Exit client(Args args) {
    args.insert(args.begin(), "client");
    // Origin and credential go after the subcommand arguments, so every call uses the TLS site and
    // the created credential.
    args.insert(args.end(), {"-origin", site->origin(), "-credential-file", credential});
    // SSL_CERT_FILE names the site's local CA, and SSL_CERT_DIR is removed from the environment.
    return run(kBinary, args, {{"SSL_CERT_FILE", site->ca_file()}, {"SSL_CERT_DIR", std::nullopt}});
  }

  Installation inst;
  std::unique_ptr<SimulatedHost> sim;
  std::unique_ptr<TlsSite> site;
  std::unique_ptr<Child> server;
  std::string credential;
};

TEST_F(ClientEndToEnd, ReadsActivatesAndIsRefusedOnProduction) {
  // Both candidates are recorded before the console starts serving.
  auto dev = stage("web-dev", "api");
  auto prod = stage("web-prod", "shop");
  serve();

  auto targets = client({"targets"});
  ASSERT_EQ(targets.status, 0) << targets.err;
  // The listing starts with schema_version 2, and web-dev is the first target.
  EXPECT_TRUE(targets.out.starts_with("{\"schema_version\":2,\"targets\":[{\"target_id\":\"web-dev\"")) << targets.out;
  EXPECT_EQ(targets.out.back(), '\n');

  const std::string nonce = "ci-pipeline-000042";
  auto activated = client({"activate-nonproduction", "-target", "web-dev", "-candidate", dev.ID, "-operation-nonce", nonce});
  ASSERT_EQ(activated.status, 0) << activated.err;
  auto answer = bj::parse(activated.out).as_object();
  EXPECT_EQ(answer.at("status").as_string(), "succeeded");
  auto seen = host::Client{}.Observe({}, sim->host(), "web-dev").value();
  // The active release name ends with sha256- followed by the artifact digest, which ties it to
  // the activated candidate.
  EXPECT_TRUE(seen.ActiveRelease.ends_with("sha256-" + dev.Digest)) << seen.ActiveRelease;

  auto operations = client({"operations", "-target", "web-dev"});
  ASSERT_EQ(operations.status, 0) << operations.err;
  EXPECT_NE(operations.out.find(std::string(answer.at("operation_id").as_string())), std::string::npos);

  // Refusals of the API print nothing on standard output, and the server's reason after the
  // fixed text: the same nonce again, production (not even granted), a scope not held.
  const std::string rejected = "vost-console: Console API rejected the bounded operation: ";
  // The cases are a reused nonce, a production target the credential was never granted, and a
  // scope the credential does not hold. An empty reason means only the prefix and single-line
  // shape are checked.
  for (const auto& [refused, reason] : std::vector<std::pair<Args, std::string>>{
           {{"activate-nonproduction", "-target", "web-dev", "-candidate", dev.ID, "-operation-nonce", nonce},
            "operation nonce was already consumed or could not be recorded"},
           {{"activate-nonproduction", "-target", "web-prod", "-candidate", prod.ID, "-operation-nonce",
             "ci-pipeline-000043"},
            ""},
           {{"candidates", "-target", "web-dev"}, ""}}) {
    auto r = client(refused);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.starts_with(rejected)) << r.err;
    // The server's reason is added to the fixed text without letting it add lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (!reason.empty()) {
      EXPECT_EQ(r.err, rejected + reason + "\n");
    }
  }
  // The production refusal left the host's active release as it was.
  EXPECT_FALSE(host::Client{}.Observe({}, sim->host(), "web-prod")->ActiveRelease.ends_with(prod.Digest));

  // A credential file that others may read is refused before anything is sent.
  ::chmod(credential.c_str(), 0640);
  // The same file, once readable by its group, is refused before any request is sent.
  auto loose = client({"targets"});
  EXPECT_EQ(loose.err, "vost-console: machine credential must be a mode-0600 bounded regular file\n");
}

TEST(RefusalMessage, AddsTheServersReasonAsOneBoundedLine) {
  const std::string fixed = "Console API rejected the bounded operation";
  const std::string longer(500, 'x');
  // Control characters such as the line feed and ESC become '?'. Reasons longer than
  // kMaxRefusalReason are cut to that length. An empty error, a missing error member, a non-JSON
  // body or an empty body each leave the fixed text alone, with no colon.
  const std::vector<std::pair<std::string, std::string>> cases{
           {R"({"error":"machine credential is not granted to this target"})",
            fixed + ": machine credential is not granted to this target"},
           {R"({"error":"line\nforged: line\u001b[31m"})", fixed + ": line?forged: line?[31m"},
           {R"({"error":")" + longer + R"("})", fixed + ": " + longer.substr(0, consoleclient::kMaxRefusalReason)},
           {R"({"error":""})", fixed},
           {R"({"reason":"no error member"})", fixed},
           {"<html>bad gateway</html>", fixed},
           {"", fixed}};
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(consoleclient::RefusalMessage(body), want) << body;
  }
}

}  // namespace
}  // namespace vost::testing
