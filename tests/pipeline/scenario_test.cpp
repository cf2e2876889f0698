// A build end to end through the console binary behind the TLS proxy: a signed push queues a
// job, the worker simulator registers with its one-time enrollment, leases the job, clones through the leased
// Git proxy with the real git client, is killed part-way through its upload, resumes from the
// committed offset and completes with a receipt the console verifies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "cas/store.hpp"
#include "forge/forge_console.hpp"
#include "platform/encoding.hpp"
#include "store/store.hpp"
#include "workers/workers.hpp"
#include "support/paths.hpp"

using namespace vost;
namespace bj = boost::json;
namespace vt = vost::testing;

namespace {

const std::string kWorkerSim = VOST_BINARY_DIR + "/tools/worker-sim/vost-worker-sim";
constexpr std::int64_t kChunk = 64 << 10;

class BuildScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world_.start(why_)) GTEST_SKIP() << why_;
    // The worker reaches the console as in production: HTTPS through the TLS proxy.
    for (int attempt = 0; attempt < 3 && !proxy_; ++attempt) {
      tls_port_ = vt::free_loopback_port();
      proxy_ = std::make_unique<vt::Child>(
          "/bin/bash", std::vector<std::string>{VOST_SOURCE_DIR + "/tools/tls-proxy/start", "-dir", world_.dir.file("tls"),
                                                "-upstream", "127.0.0.1:" + std::to_string(world_.port), "-host",
                                                "localhost", "-port", std::to_string(tls_port_), "-foreground"});
      for (int i = 0; i < 500 && !vt::port_answers(tls_port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!vt::port_answers(tls_port_)) proxy_.reset();
    }
    if (!proxy_) GTEST_SKIP() << "tls-proxy did not start";
  }
  void TearDown() override {
    if (!proxy_) return;
    proxy_->signal(SIGTERM);
    (void)proxy_->wait();
  }

  // A one-time enrollment made in the console's database as the admin command makes it; its id
  // (the token goes to a private file).
  std::string enroll(std::vector<std::string> labels = {"linux"}) {
    auto store = store::Open(world_.dir.file("db/console.db"));
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return "";
    auto made = workers::Service{.Store = store->get()}.CreateEnrollment("local:root", "sim-1", std::move(labels));
    (*store)->Close();
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return "";
    world_.dir.write("secrets/enrollment-token", made->Token + "\n");
    return made->Enrollment.ID;
  }

  void set_fault(const std::string& name, bool on) {
    ::mkdir(world_.dir.file("worker").c_str(), 0700);
    ::mkdir(world_.dir.file("worker/faults").c_str(), 0700);
    if (on) std::ofstream(world_.dir.file("worker/faults/" + name)).close();
    else ::unlink(world_.dir.file("worker/faults/" + name).c_str());
  }

  std::string job_status(const std::string& job_id) {
    auto store = store::Open(world_.dir.file("db/console.db"));
    if (!store) return store.error().message;
    auto job = (*store)->BuildJob(job_id);
    (*store)->Close();
    return job ? job->Status : job.error().message;
  }

  // The forge's latest status, once it is `state`: the console posts it after answering the
  // worker. The latest whatever it is when that does not come.
  bj::object last_status(const std::string& state) {
    for (int i = 0; i < 300; ++i) {
      auto statuses = world_.sim->statuses();
      if (!statuses.empty() && statuses.back()["state"] == state.c_str()) return statuses.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto statuses = world_.sim->statuses();
    return statuses.empty() ? bj::object{} : statuses.back();
  }

  vt::Exit worker(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "-console", "https://localhost:" + std::to_string(tls_port_), "-state",
                                     world_.dir.file("worker"), "-once",
                                     "-wait-seconds", "5", "-heartbeat-seconds", "1", "-chunk-bytes",
                                     std::to_string(kChunk), "-pad-bytes", std::to_string(4 * kChunk)};
    args.insert(args.end(), extra.begin(), extra.end());
    return vt::run(kWorkerSim, args, {{"SSL_CERT_FILE", world_.dir.file("tls/ca.crt")}});
  }

  // HEAD of an upload as the worker asks it: the committed offset, or the status when refused.
  std::string position(const std::string& attempt, const std::string& lease, const std::string& digest,
                       std::int64_t size) {
    std::string credential;
    std::getline(std::ifstream(world_.dir.file("worker/credential")), credential);
    auto r = vt::run("/usr/bin/curl", {"-sS", "-I", "-o", "/dev/null", "-w", "%{http_code} %header{x-vost-received}",
                                       "-H", "Authorization: Bearer " + credential, "-H", "X-Vost-Lease: " + lease, "-H",
                                       "X-Vost-Blob-Size: " + std::to_string(size),
                                       world_.url() + "/api/v1/workers/attempts/" + attempt + "/blobs/" + digest});
    return r.out;
  }

  vt::ForgeConsole world_;
  std::unique_ptr<vt::Child> proxy_;
  int tls_port_ = 0;
  std::string why_;
};

TEST_F(BuildScenario, WorkerBuildsAPushThroughAKilledUploadToSuccess) {
  const std::string commit = world_.sim->commit("demo", "shop", {{".vost/project.json", world_.contract()},
                                                                 {"main.c", "int main(void) { return 0; }\n"}});
  auto queued = world_.push(commit);
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string job_id(bj::parse(queued.body).as_object()["job_id"].as_string());

  // First run: registered, leased, cloned, built; killed halfway through the second chunk.
  const std::string enrollment = enroll();
  set_fault("stop-upload", true);
  auto killed = worker({"-enrollment-id", enrollment, "-token-file", world_.dir.file("secrets/enrollment-token")});
  ASSERT_EQ(killed.status, 3) << killed.err;

  // The lease the worker kept for its restart; the first chunk is committed.
  std::ifstream current(world_.dir.file("worker/current.json"));
  auto lease = bj::parse(std::string(std::istreambuf_iterator<char>(current), {})).as_object();
  const std::string attempt(lease["attempt"].as_object()["ID"].as_string());
  const std::string token(lease["lease_token"].as_string());
  std::ifstream built_in(world_.dir.file("worker/work/" + attempt + "/built.json"));
  auto built = bj::parse(std::string(std::istreambuf_iterator<char>(built_in), {})).as_object();
  const std::string artifact(built["artifact_sha256"].as_string());
  const auto artifact_size = static_cast<std::int64_t>(
      std::filesystem::file_size(world_.dir.file("worker/work/" + attempt + "/" + std::string(built["filename"].as_string()))));
  ASSERT_GT(artifact_size, 2 * kChunk);
  EXPECT_EQ(position(attempt, token, artifact, artifact_size), "200 " + std::to_string(kChunk));

  // Second run: resumes the same lease from the committed offset and completes.
  set_fault("stop-upload", false);
  auto resumed = worker();
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("resuming " + artifact.substr(0, 12) + " at " + std::to_string(kChunk)), std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.err.find("(succeeded)"), std::string::npos) << resumed.err;

  // The console recorded the success with both blobs in its store, and told the forge.
  auto store = store::Open(world_.dir.file("db/console.db"));
  ASSERT_TRUE(store) << store.error().message;
  auto job = (*store)->BuildJob(job_id);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->Status, "succeeded");
  auto done = (*store)->SuccessfulBuildAttempt(job_id);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->ArtifactDigest, artifact);
  (*store)->Close();
  cas::Store blobs(world_.dir.file("candidates"));
  EXPECT_TRUE(blobs.Open(done->ArtifactDigest));
  EXPECT_TRUE(blobs.Open(done->SBOMDigest));
  auto status = last_status("success");
  EXPECT_EQ(status["state"], "success");
  EXPECT_EQ(status["description"], "Vost build succeeded");

  // The finished lease no longer opens the source, and the forge only ever saw its own
  // credentials.
  auto proxy = vt::run("/usr/bin/curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                         "Authorization: Basic " + encoding::base64("vost-lease:" + token),
                                         world_.url() + "/api/v1/workers/attempts/" + attempt +
                                             "/git/info/refs?service=git-upload-pack"});
  EXPECT_EQ(proxy.out, "401");
  std::ifstream log(world_.sim->path() + "/state/authorization.log");
  int git_requests = 0;
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find(token), std::string::npos);
    EXPECT_EQ(line.find("vost-lease"), std::string::npos);
    if (line.find(".git/") != std::string::npos) {
      ++git_requests;
      EXPECT_NE(line.find("Basic " + encoding::base64("demo:" + world_.sim->token())), std::string::npos) << line;
    }
  }
  EXPECT_GE(git_requests, 2);  // discovery and upload-pack
}

// A build the worker reports failed is recorded as failed and shown on the forge; a receipt
// whose labels are out of order is refused and the lease stays open.
TEST_F(BuildScenario, FailedBuildsAndMismatchedReceipts) {
  const std::string enrollment = enroll({"linux", "x86"});
  struct Case {
    const char* fault;
    const char* job_status;
    const char* worker_says;
    const char* forge_state;  // the last status posted for the commit
  } cases[] = {
      {"fail", "failed", "(failed)", "failure"},
      {"labels-out-of-order", "leased", "completion refused: HTTP 409", "pending"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string commit = world_.sim->commit(
        "demo", "shop", {{".vost/project.json", world_.contract()}, {"n.txt", std::to_string(++n)}});
    auto queued = world_.push(commit);
    ASSERT_EQ(queued.status, 202) << queued.body;
    const std::string job_id(bj::parse(queued.body).as_object()["job_id"].as_string());
    set_fault(c.fault, true);
    auto run = worker({"-enrollment-id", enrollment, "-token-file", world_.dir.file("secrets/enrollment-token")});
    set_fault(c.fault, false);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.worker_says), std::string::npos) << run.err;
    EXPECT_EQ(job_status(job_id), c.job_status);
    auto status = last_status(c.forge_state);
    EXPECT_EQ(status["sha"], commit.c_str());
    EXPECT_EQ(status["state"], c.forge_state);
  }
}

}  // namespace
