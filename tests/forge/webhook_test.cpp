// Signed pushes through the console binary: the payload from the simulator, the signature from
// "openssl dgst -sha256 -hmac", the POST from curl (tools/forge-sim/push).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <thread>

#include "forge/forge_console.hpp"

using namespace vost;
namespace bj = boost::json;

namespace {

class ForgeWebhook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world_.start(why_)) GTEST_SKIP() << why_;
    // Contracts without an artifact: the intake reads only the profile and the triggers.
    const std::string contract = R"({"project":"shop","profile":{"id":"default","sha256":")" + world_.profile_sha +
                                 R"("},"triggers":{"branches":["main"]}})";
    main_ = world_.sim->commit("demo", "shop", {{".vost/project.json", contract}});
    other_ = world_.sim->commit("demo", "shop", {{".vost/project.json", contract}}, "main2");
  }

  vost::testing::ForgeConsole::Answer push(const std::string& after, const std::string& ref, const std::string& sender,
                                           const std::string& secret) {
    return world_.push(after, ref, sender, secret);
  }

  vost::testing::ForgeConsole world_;
  std::string why_, main_, other_;
};

}  // namespace

TEST_F(ForgeWebhook, SignedPushQueuesOnceAndRefusalsSayNothing) {
  auto queued = push(main_, "refs/heads/main", "alice", world_.secret);
  ASSERT_EQ(queued.status, 202) << queued.body;
  auto q = bj::parse(queued.body).as_object();
  EXPECT_EQ(q["accepted"], true);
  EXPECT_EQ(q["mutation"], "queued");
  EXPECT_EQ(q["job_id"].as_string().size(), 36u);

  auto again = push(main_, "refs/heads/main", "alice", world_.secret);
  ASSERT_EQ(again.status, 200) << again.body;
  auto a = bj::parse(again.body).as_object();
  EXPECT_EQ(a["mutation"], "none");
  EXPECT_EQ(a["job_id"], q["job_id"]);

  const std::string refused = R"({"error":"forge webhook was not accepted"})";
  struct Case {
    std::string after, ref, sender, secret;
    const char* why;
  } cases[] = {
      {main_, "refs/heads/main", "alice", world_.wrong_secret, "bad signature"},
      {main_, "refs/heads/main", "mallory", world_.secret, "untrusted sender"},
      {other_, "refs/heads/main2", "alice", world_.secret, "another branch"},
  };
  for (const auto& c : cases) {
    auto r = push(c.after, c.ref, c.sender, c.secret);
    EXPECT_EQ(r.status, 401) << c.why;
    EXPECT_EQ(r.body, refused) << c.why;
  }

  // Only the queued delivery and its redelivery reached the forge's statuses.
  auto statuses = world_.sim->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  for (auto& s : statuses) {
    EXPECT_EQ(s["sha"], main_.c_str());
    EXPECT_EQ(s["state"], "pending");
  }

  // The media type is exactly JSON.
  auto charset = vost::testing::run(
      "/usr/bin/curl", {"-sS", "-X", "POST", "-H", "Content-Type: application/json; charset=utf-8", "--data-binary", "{}",
                        "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(world_.port) + "/hooks/gitea/shop"});
  EXPECT_EQ(charset.out, "{\"error\":\"forge webhook requires JSON\"}\n\n400");
}

// A forge that hangs up before the answer (its client gives up after a second while every forge
// call takes two) does not lose the push: the intake goes on, queues the job and posts its
// pending status, and the redelivery finds that job.
TEST_F(ForgeWebhook, APushOutlivesAForgeThatHangsUp) {
  world_.sim->fault("delay", "2");
  auto gone = vost::testing::run(
      "/bin/bash", {vost::testing::kForgeTools + "/push", "-url", world_.url(), "-source", "shop", "-secret-file",
                    world_.secret, "-owner", "demo", "-repo", "shop", "-sender", "alice", "-after", main_, "-ref",
                    "refs/heads/main", "-sim", vost::testing::kForgeSim, "--", "--max-time", "1"});
  EXPECT_EQ(gone.status, 28) << gone.err;  // curl's time-out
  for (int i = 0; i < 600 && world_.sim->statuses().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  world_.sim->clear("delay");
  ASSERT_EQ(world_.sim->statuses().size(), 1u) << "the intake was cut short with the delivery";

  auto again = push(main_, "refs/heads/main", "alice", world_.secret);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(bj::parse(again.body).as_object()["mutation"], "none");
}
