// Signed pushes through the console binary: the payload from the simulator, the signature from
// "openssl dgst -sha256 -hmac", the POST from curl (tools/forge-sim/push).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "cmd/installation.hpp"
#include "forge/forge_sim.hpp"
#include "platform/crypto.hpp"

using namespace vost;
namespace bj = boost::json;

namespace {

const std::string kAgent = VOST_BINARY_DIR "/tools/agent-sim/vost-agent-sim";
const std::string kProfile = R"({"worker_labels":["linux"]})";

struct Answer {
  int status = 0;
  std::string body;
};

class ForgeWebhook : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/curl"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (run scripts/setup)";
    sim_ = vost::testing::ForgeSim::start(why_);
    if (!sim_) GTEST_SKIP() << why_;
    const std::string sha = crypto::sha256_hex(kProfile);
    const std::string contract = R"({"project":"shop","profile":{"id":"default","sha256":")" + sha +
                                 R"("},"triggers":{"branches":["main"]}})";
    main_ = sim_->commit("demo", "shop", {{".vost/project.json", contract}});
    other_ = sim_->commit("demo", "shop", {{".vost/project.json", contract}}, "main2");

    for (const char* d : {"db", "candidates", "onboarding", "secrets"}) ::mkdir(dir_.file(d).c_str(), 0700);
    secret_ = dir_.write("secrets/webhook", "w3bhook-secret\n");
    wrong_secret_ = dir_.write("secrets/wrong", "not-the-secret\n");
    bj::object ssh{{"target", "vost-observe@127.0.0.1"}, {"port", 22}, {"known_hosts", "/k"}, {"identity", "/i"}};
    bj::object dssh = ssh;
    dssh["target"] = "vost-deploy@127.0.0.1";
    bj::object inv{
        {"schema_version", 2},
        {"package_sources", bj::array{bj::object{{"id", "shop"},
                                                 {"base_url", sim_->base_url()},
                                                 {"token_file", "/unused"},
                                                 {"forge_token_file", sim_->token_file()},
                                                 {"owner", "demo"},
                                                 {"repository", "shop"},
                                                 {"webhook_secret_file", secret_},
                                                 {"trusted_senders", bj::array{"alice"}}}}},
        {"build_profiles", bj::array{bj::object{
                               {"id", "default"}, {"path", dir_.write("profile.json", kProfile)}, {"sha256", sha}}}},
        {"configuration_policies",
         bj::array{bj::object{{"id", "api"}, {"environment", bj::array{}}, {"secret_references", bj::array{}}}}},
        {"hosts", bj::array{bj::object{{"id", "web-1"}, {"name", "Web"}, {"observe", ssh}, {"deploy", dssh}}}},
        {"targets", bj::array{bj::object{{"id", "shop"}, {"host_id", "web-1"}, {"service", "api"},
                                         {"environment", "staging"}, {"package_source_id", "shop"},
                                         {"activation_policy", "trusted_ci"}, {"package", "api"},
                                         {"artifact_pattern", "api-{version}.tgz"}, {"manifest_name", "m.json"},
                                         {"configuration_policy", "api"}}}}};
    bj::object cfg{{"schema_version", 2},
                   {"listen", "127.0.0.1:" + std::to_string(port_)},
                   {"listen_scope", "loopback"},
                   {"origin", "https://console.test"},
                   {"rp_id", "console.test"},
                   {"database", dir_.file("db/console.db")},
                   {"candidate_root", dir_.file("candidates")},
                   {"onboarding_root", dir_.file("onboarding")},
                   {"vost_binary", kAgent},
                   {"inventory", dir_.write("inventory.json", bj::serialize(inv))},
                   {"session_cookie", "__Host-vost_session"}};
    std::string config = dir_.write("server.json", bj::serialize(cfg));
    console_ = std::make_unique<vost::testing::Child>(
        vost::testing::kBinary, std::vector<std::string>{"server", "-config", config},
        std::map<std::string, std::optional<std::string>>{
            {"SSL_CERT_FILE", sim_->ca_file()}, {"SSL_CERT_DIR", std::nullopt}, {"VOST_CONSOLE_LISTEN", std::nullopt}});
    for (int i = 0; i < 500 && !vost::testing::port_answers(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(vost::testing::port_answers(port_)) << "console did not start";
  }
  void TearDown() override {
    if (console_) {
      console_->signal(SIGTERM);
      console_->wait();
    }
  }

  Answer push(const std::string& after, const std::string& ref, const std::string& sender, const std::string& secret) {
    auto r = vost::testing::run(
        "/bin/bash", {vost::testing::kForgeTools + "/push", "-url", "http://127.0.0.1:" + std::to_string(port_),
                      "-source", "shop", "-secret-file", secret, "-owner", "demo", "-repo", "shop", "-sender", sender,
                      "-after", after, "-ref", ref, "-sim", vost::testing::kForgeSim});
    EXPECT_EQ(r.status, 0) << r.err;
    // The body, then a line with the status.
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    auto nl = out.rfind('\n');
    std::string body = out.substr(0, nl);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return {std::atoi(out.substr(nl + 1).c_str()), body};
  }

  vost::testing::TempDir dir_;
  int port_ = vost::testing::free_port();
  std::string why_, main_, other_, secret_, wrong_secret_;
  std::unique_ptr<vost::testing::ForgeSim> sim_;
  std::unique_ptr<vost::testing::Child> console_;
};

}  // namespace

TEST_F(ForgeWebhook, SignedPushQueuesOnceAndRefusalsSayNothing) {
  auto queued = push(main_, "refs/heads/main", "alice", secret_);
  ASSERT_EQ(queued.status, 202) << queued.body;
  auto q = bj::parse(queued.body).as_object();
  EXPECT_EQ(q["accepted"], true);
  EXPECT_EQ(q["mutation"], "queued");
  EXPECT_EQ(q["job_id"].as_string().size(), 36u);

  auto again = push(main_, "refs/heads/main", "alice", secret_);
  ASSERT_EQ(again.status, 200) << again.body;
  auto a = bj::parse(again.body).as_object();
  EXPECT_EQ(a["mutation"], "none");
  EXPECT_EQ(a["job_id"], q["job_id"]);

  const std::string refused = R"({"error":"forge webhook was not accepted"})";
  struct Case {
    std::string after, ref, sender, secret;
    const char* why;
  } cases[] = {
      {main_, "refs/heads/main", "alice", wrong_secret_, "bad signature"},
      {main_, "refs/heads/main", "mallory", secret_, "untrusted sender"},
      {other_, "refs/heads/main2", "alice", secret_, "another branch"},
  };
  for (const auto& c : cases) {
    auto r = push(c.after, c.ref, c.sender, c.secret);
    EXPECT_EQ(r.status, 401) << c.why;
    EXPECT_EQ(r.body, refused) << c.why;
  }

  // Only the queued delivery and its redelivery reached the forge's statuses.
  auto statuses = sim_->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  for (auto& s : statuses) {
    EXPECT_EQ(s["sha"], main_.c_str());
    EXPECT_EQ(s["state"], "pending");
  }

  // The media type is exactly JSON.
  auto charset = vost::testing::run(
      "/usr/bin/curl", {"-sS", "-X", "POST", "-H", "Content-Type: application/json; charset=utf-8", "--data-binary", "{}",
                        "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(port_) + "/hooks/gitea/shop"});
  EXPECT_EQ(charset.out, "{\"error\":\"forge webhook requires JSON\"}\n\n400");
}
