// The client against a simulated host: real sshd, the agent simulator as forced command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/client.hpp"
#include "host/simulated_host.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace vost::host {
namespace {

namespace fs = std::filesystem;

class SimulatedHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::SimulatedHost::Unavailable().empty()) return;
    auto h = testing::SimulatedHost::Start({.targets = {{"web-prod", "web"}, {"api-dev", "api"}}});
    ASSERT_TRUE(h) << h.error().message;
    sim = std::move(*h);
  }
  static void TearDownTestSuite() { sim.reset(); }
  void SetUp() override {
    if (!sim) GTEST_SKIP() << testing::SimulatedHost::Unavailable();
    char tmpl[] = "/tmp/vost-artifacts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!sim) return;
    for (auto f : {"unsettled", "drift", "vost-receive-v1/exit"}) sim->ClearFault(f);
    fs::remove_all(dir);
  }

  const inventory::Host& host() const { return sim->host(); }

  // Stages a revision for target and gives its digest.
  std::string stage(const std::string& target, const std::string& marker) {
    std::string document = "{\"schema_version\":1,\"target_id\":\"" + target +
                           "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"" + marker +
                           "\"},\"build\":{},\"deployment\":{}},\"environment\":{},\"secret_references\":null}";
    std::string digest = crypto::sha256_hex(document);
    std::string revision = "{\n  \"document\": " + document + ",\n  \"configuration_sha256\": \"" + digest + "\"\n}\n";
    auto r = client.StageConfiguration({}, host(), target, revision);
    EXPECT_TRUE(r) << r.error().message;
    return digest;
  }
  std::string artifact(const std::string& name, std::size_t size, char fill) {
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, fill);
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }
  static std::string digest_of(const std::string& path) {
    crypto::Sha256 h;
    h.update(files::read_bounded(path, 64 << 20).value());
    return h.finish_hex();
  }

  static inline std::unique_ptr<testing::SimulatedHost> sim;
  Client client;
  std::string dir;
};

TEST_F(SimulatedHostTest, ObserveAndConfiguration) {
  auto s = client.Observe({}, host(), "web-prod");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(RequireSettled(*s));
  EXPECT_TRUE(files::base(s->ActiveRelease).starts_with("sha256-"));
  EXPECT_EQ(s->PreviousRelease, "");

  auto c = client.Configuration({}, host(), "web-prod");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Digest, s->ActiveConfigurationDigest);
  EXPECT_NE(c->Spec.find("\"name\":\"web\""), std::string::npos) << c->Spec;

  auto missing = client.Observe({}, host(), "not-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "SSH operation failed: exit status 1: vost-agent-sim: target not-here is not managed here");
}

TEST_F(SimulatedHostTest, ActivateThenRollBack) {
  auto before = client.Observe({}, host(), "api-dev").value();
  std::string config = stage("api-dev", "api");
  std::string path = artifact("api-2.0.0.tar.gz", 16 << 20, 'z');
  std::string digest = digest_of(path);

  auto r = client.Activate({}, host(), "api-dev", "api", path, digest, config, false);
  ASSERT_TRUE(r) << r.error().message;
  auto after = client.Observe({}, host(), "api-dev").value();
  EXPECT_TRUE(RequireSettled(after));
  EXPECT_EQ(files::base(after.ActiveRelease), "sha256-" + digest);
  EXPECT_EQ(after.PreviousRelease, before.ActiveRelease);
  EXPECT_EQ(after.ActiveConfigurationDigest, config);
  EXPECT_EQ(after.PreviousConfigurationDigest, before.ActiveConfigurationDigest);
  EXPECT_EQ(digest_of(after.ActiveRelease), digest);  // the host stored exactly the bytes
  EXPECT_EQ(client.Configuration({}, host(), "api-dev").value().Digest, config);
  EXPECT_EQ(sim->ReadState("targets/api-dev.last-header.json").find("approve_forward_only"), std::string::npos);

  ASSERT_TRUE(client.Rollback({}, host(), "api-dev"));
  auto back = client.Observe({}, host(), "api-dev").value();
  EXPECT_EQ(back.ActiveRelease, before.ActiveRelease);
  EXPECT_EQ(back.ActiveConfigurationDigest, before.ActiveConfigurationDigest);
  EXPECT_EQ(back.PreviousRelease, after.ActiveRelease);
  EXPECT_EQ(back.PreviousConfigurationDigest, config);
}

TEST_F(SimulatedHostTest, HostRefusalsReachTheCaller) {
  std::string path = artifact("web-1.0.0.tar.gz", 1000, 'w');
  std::string digest = digest_of(path);
  // A configuration the host never staged.
  auto r = client.Activate({}, host(), "web-prod", "web", path, digest, std::string(64, 'e'), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation failed: exit status 1: vost-agent-sim: configuration " +
                                   std::string(64, 'e') + " is not staged");

  std::string config = stage("web-prod", "web");
  sim->SetFault("vost-receive-v1/exit", "4 disk full");
  r = client.Activate({}, host(), "web-prod", "web", path, digest, config, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation failed: exit status 4: disk full");
  // Observation still works while only receiving fails.
  EXPECT_TRUE(client.Observe({}, host(), "web-prod"));
}

TEST_F(SimulatedHostTest, UnsettledAndChangingHosts) {
  sim->SetFault("unsettled", "reconciling");
  auto s = client.Observe({}, host(), "web-prod");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(RequireSettled(*s).error().message,
            "managed host is not settled: consistent=false disposition=\"reconciling\"");
  sim->ClearFault("unsettled");

  sim->SetFault("drift");
  auto first = client.Observe({}, host(), "web-prod").value();
  auto second = client.Observe({}, host(), "web-prod").value();
  EXPECT_NE(first.ActiveRelease, second.ActiveRelease);
}

}  // namespace
}  // namespace vost::host
