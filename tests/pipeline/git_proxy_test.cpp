// The leased Git source proxy with the real git client: clones and fetches through the
// console's handler reach the simulated forge with the source's own credentials, and
// everything but the read side of protocol version 2 is refused.
#include "server/worker_git.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "forge/forge_sim.hpp"
#include "forge/service.hpp"
#include "platform/encoding.hpp"
#include "platform/http/server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace vost;
using namespace std::chrono_literals;
namespace vt = vost::testing;

namespace {

const std::string kToken = "vlt1_" + std::string(43, 'A');
const std::string kAttempt = "attempt-0123456789abcdef0123456789abcdef";

// Appends commits to a branch of a bare repository, and annotated tags on the last of them,
// in one fast-import run.
void grow(const std::string& bare, int commits, int tags, const std::string& tag_prefix = "t") {
  vt::TempDir scratch;
  std::ofstream stream(scratch.file("stream"));
  for (int i = 1; i <= commits; ++i) {
    std::string msg = "commit " + std::to_string(i);
    std::string content = "line " + std::to_string(i) + " of " + tag_prefix + "\n";
    stream << "commit refs/heads/main\nmark :" << i << "\ncommitter Sim <sim@forge.localhost> 1700000000 +0000\n"
           << "data " << msg.size() << "\n" << msg << "\n";
    if (i == 1) stream << "from refs/heads/main^0\n";
    stream << "M 644 inline grown/" << tag_prefix << i << ".txt\ndata " << content.size() << "\n" << content << "\n";
  }
  for (int i = 1; i <= tags; ++i)
    stream << "tag " << tag_prefix << i << "\nfrom :" << commits << "\ntagger Sim <sim@forge.localhost> 1700000000 +0000\n"
           << "data 4\ntag\n\n";
  stream.close();
  auto r = vt::run("/bin/sh", {"-c", "GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git -c safe.directory='*' --git-dir=\"$0\" "
                                          "fast-import --quiet < \"$1\"",
                                    bare, scratch.file("stream")});
  ASSERT_EQ(r.status, 0) << r.err;
}

class LeasedGitProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = vt::ForgeSim::start(why_, true).release();
    if (!sim_) return;
    commit_ = sim_->commit("demo", "shop", {{"README", "shop\n"}, {"main.c", "int main(void) { return 0; }\n"}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    if (!sim_) GTEST_SKIP() << why_;
    // A source listed first for the same owner and repository on another forge (here: under
    // another forge credential): the job's own source must be the one used.
    auto mirror = sim_->source();
    mirror.id = "mirror";
    mirror.forge_token_file = home_.write("mirror-token", "vlt1_mirror\n");
    inventory_.package_sources = {mirror, sim_->source()};
    forge_ = std::make_unique<forge::Service>(
        forge::ServiceConfig{.Inventory = &inventory_, .MaxGitResponseBytes = limit_, .Bounds = bounds_});
    server_ = std::make_unique<httpserver::Server>([this](httpserver::Request& req, httpserver::ResponseWriter& w) {
      if (!req.headers.get("Content-Encoding").empty()) gzipped_ = true;
      if (req.method == "POST" && req.content_length < 0) chunked_ = true;
      // What the router would have matched.
      std::string_view rest = std::string_view(req.path).substr(std::string_view("/api/v1/workers/attempts/").size());
      auto slash = rest.find('/');
      req.path_values = {{"attempt", std::string(rest.substr(0, slash))},
                         {"endpoint", std::string(rest.substr(slash + std::string_view("/git/").size()))}};
      server::leasedGit(forge_.get(), lease_, req, w);
    }, server_options_);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
    sim_->take_requests();
    ::unlink((sim_->path() + "/state/authorization.log").c_str());
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->shutdown(5s);
    (void)serving_.get();
  }

  std::string url(const std::string& attempt = kAttempt) const {
    return "http://" + server_->address() + "/api/v1/workers/attempts/" + attempt + "/git/";
  }
  // git with the lease in an extra header taken from the environment, never from argv.
  vt::Exit git(std::vector<std::string> args, const std::string& token = kToken,
                    const std::string& user = "vost-lease") {
    args.insert(args.begin(), {"-c", "protocol.version=2"});
    return vt::run("/usr/bin/git", args,
                        {{"HOME", home_.path()},
                         {"GIT_CONFIG_NOSYSTEM", "1"},
                         {"GIT_TERMINAL_PROMPT", "0"},
                         {"GIT_CONFIG_COUNT", "1"},
                         {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                         {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + encoding::base64(user + ":" + token)}});
  }
  std::string head(const std::string& repo) {
    auto r = vt::run("/usr/bin/git", {"-C", repo, "rev-parse", "HEAD"}, {{"HOME", home_.path()}});
    return r.out.substr(0, r.out.find('\n'));
  }
  std::string authorizations() const {
    std::ifstream in(sim_->path() + "/state/authorization.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string bare() const { return sim_->path() + "/repos/demo/shop.git"; }

  static inline vt::ForgeSim* sim_ = nullptr;
  static inline std::string why_, commit_;
  std::uint64_t limit_ = forge::kMaxGitResponseBytes;
  forge::Bounds bounds_;
  httpserver::Options server_options_;
  vt::TempDir home_, work_;
  inventory::Inventory inventory_;
  std::unique_ptr<forge::Service> forge_;
  std::atomic<bool> open_{true}, gzipped_{false}, chunked_{false};
  server::LeaseCheck lease_ = [this](std::string_view attempt, std::string_view token) -> Result<store::BuildJob> {
    if (!open_ || attempt != kAttempt || token != kToken) return fail("build lease is not valid", ErrorKind::forbidden);
    store::BuildJob job;
    job.IdempotencyKey = "shop:" + std::string(64, 'a');
    job.Repository = "demo/shop";
    job.Commit = commit_;
    return job;
  };
  std::unique_ptr<httpserver::Server> server_;
  std::future<Status> serving_;
};

TEST_F(LeasedGitProxy, ClonesAndFetchesWithTheSourcesCredentials) {
  // A clone of a repository with enough tags that the first upload-pack request is
  // compressed.
  grow(bare(), 2, 40, "a");
  const std::string clone = work_.file("clone");
  auto r = git({"clone", "--quiet", url(), clone});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(head(clone), vt::run("/usr/bin/git", {"--git-dir=" + bare(), "rev-parse", "main"}).out.substr(0, 40));
  EXPECT_TRUE(gzipped_) << "Git compresses requests over 1 KiB; the forge must inflate them";

  // 20 new commits and so many new tags that the fetch request outgrows Git's post buffer (at
  // its smallest here, so that a few thousand wants do it) and goes out in chunks.
  grow(bare(), 20, 4000, "b");
  r = git({"-C", clone, "-c", "http.postBuffer=131072", "fetch", "--quiet", "--tags", "origin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(chunked_) << "the fetch request was expected to be chunked";
  auto tip = vt::run("/usr/bin/git", {"-C", clone, "rev-parse", "origin/main"}, {{"HOME", home_.path()}});
  EXPECT_EQ(tip.out, vt::run("/usr/bin/git", {"--git-dir=" + bare(), "rev-parse", "main"}).out);

  // The forge saw the source's credentials and never the lease.
  std::string seen = authorizations();
  EXPECT_NE(seen.find("Basic " + encoding::base64("demo:" + sim_->token())), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kToken), std::string::npos);
  EXPECT_EQ(seen.find(encoding::base64("vost-lease:" + kToken)), std::string::npos);
  EXPECT_EQ(seen.find("vost-lease"), std::string::npos);
  EXPECT_EQ(seen.find(encoding::base64("demo:vlt1_mirror")), std::string::npos);
}

TEST_F(LeasedGitProxy, RefusesEverythingButTheLeasedReadSide) {
  const std::string clone = work_.file("clone");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string token, user, attempt;
  };
  const std::vector<Case> cases = {
      {"wrong token", {"clone", "--quiet", url(), clone}, "vlt1_" + std::string(43, 'B'), "vost-lease", kAttempt},
      {"wrong user", {"clone", "--quiet", url(), clone}, kToken, "demo", kAttempt},
      {"another attempt", {"clone", "--quiet", url("attempt-other"), clone}, kToken, "vost-lease", "attempt-other"},
      {"protocol version 1", {"-c", "protocol.version=1", "clone", "--quiet", url(), clone}, kToken, "vost-lease", kAttempt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = git(c.args, c.token, c.user);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(clone + "/.git/HEAD") && !head(clone).empty());
    std::filesystem::remove_all(clone);
  }

  // Pushing is the receive-pack service: never relayed.
  auto r = git({"clone", "--quiet", url(), clone});
  ASSERT_EQ(r.status, 0) << r.err;
  vt::run("/usr/bin/git", {"-C", clone, "-c", "user.name=w", "-c", "user.email=w@x", "commit", "--quiet",
                                "--allow-empty", "-m", "from a worker"},
               {{"HOME", home_.path()}});
  r = git({"-C", clone, "push", "--quiet", "origin", "HEAD:main"});
  EXPECT_NE(r.status, 0);
  for (const auto& line : sim_->take_requests()) EXPECT_EQ(line.find("receive-pack"), std::string::npos) << line;

  // A lease that lapsed between two fetches turns the second into a refusal.
  open_ = false;
  r = git({"-C", clone, "fetch", "--quiet", "origin"});
  EXPECT_NE(r.status, 0);
  // Git asks for other credentials after a 401, and may not.
  EXPECT_NE(r.err.find("could not read Username"), std::string::npos) << r.err;
}

// Raw requests for what Git would not send itself.
TEST_F(LeasedGitProxy, AnswersRefusalsWithoutSayingWhy) {
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "-o", "/dev/null", "-w", "%{http_code} %header{www-authenticate}"});
    return vt::run("/usr/bin/curl", args).out;
  };
  const std::string basic = "Authorization: Basic " + encoding::base64("vost-lease:" + kToken);
  const std::string discovery = url() + "info/refs?service=git-upload-pack";
  EXPECT_EQ(curl({"-H", basic, "-H", "Cookie: __Host-vost_session=x", discovery}), "401 Basic realm=\"Vost build lease\"");
  EXPECT_EQ(curl({discovery}), "401 Basic realm=\"Vost build lease\"");
  EXPECT_EQ(curl({"-H", basic, discovery}).substr(0, 3), "200");
  EXPECT_EQ(curl({"-H", basic, url() + "info/refs?service=git-receive-pack"}).substr(0, 3), "502");
  EXPECT_EQ(curl({"-H", basic, "-H", "Git-Protocol: version=1", discovery}).substr(0, 3), "502");

  // An upload-pack request one byte over 16 MiB, declared or sent in chunks.
  vt::TempDir dir;
  {
    std::ofstream big(dir.file("big"), std::ios::binary);
    std::string block(1 << 20, '0');
    for (int i = 0; i < 16; ++i) big << block;
    big << '0';
  }
  const std::vector<std::string> post = {"-H", basic, "-H", "Content-Type: application/x-git-upload-pack-request",
                                         "--data-binary", "@" + dir.file("big"), url() + "git-upload-pack"};
  EXPECT_EQ(curl(post).substr(0, 3), "502");
  auto chunked = post;
  chunked.insert(chunked.begin(), {"-H", "Transfer-Encoding: chunked"});
  EXPECT_NE(curl(chunked).substr(0, 3), "200");
  for (const auto& line : sim_->take_requests()) EXPECT_EQ(line.find("receive-pack"), std::string::npos) << line;
}

class LeasedGitProxySmallLimit : public LeasedGitProxy {
 protected:
  void SetUp() override {
    limit_ = 4096;
    LeasedGitProxy::SetUp();
  }
};

// An answer longer than the limit breaks the transfer; Git must never take a cut-off pack
// for a whole one.
TEST_F(LeasedGitProxySmallLimit, AnswerOverTheLimitFailsTheClone) {
  sim_->commit("demo", "shop", {{"noise.bin", vt::Noise(256 << 10)}});
  const std::string clone = work_.file("clone");
  auto r = git({"clone", "--quiet", url(), clone});
  EXPECT_NE(r.status, 0);
}

// Bounds shortened so that a few seconds show what minutes would: a forge call, the console's
// own write deadline and the idle bound of a transfer.
class LeasedGitProxySlowForge : public LeasedGitProxy {
 protected:
  void SetUp() override {
    bounds_ = {.Call = 1s, .TransferIdle = 2s};
    server_options_.write_timeout = 1s;
    LeasedGitProxy::SetUp();
  }
  void TearDown() override {
    if (sim_) {
      sim_->clear("rate");
      sim_->clear("stall");
    }
    LeasedGitProxy::TearDown();
  }
};

// A clone that takes longer than any call or write deadline goes through while bytes keep
// moving; a forge that stops sending is cut by the idle bound and the clone fails.
TEST_F(LeasedGitProxySlowForge, LongClonesRunWhileBytesMove) {
  sim_->commit("demo", "shop", {{"slow.bin", vt::Noise(160 << 10, 0x2545f4914f6cdd1dull)}});
  sim_->fault("rate", std::to_string(48 << 10));  // over three seconds
  const std::string clone = work_.file("clone");
  auto r = git({"clone", "--quiet", url(), clone});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(head(clone), vt::run("/usr/bin/git", {"--git-dir=" + bare(), "rev-parse", "main"}).out.substr(0, 40));

  sim_->clear("rate");
  sim_->fault("stall", "4096");
  r = git({"clone", "--quiet", url(), work_.file("stalled")});
  EXPECT_NE(r.status, 0);
}

}  // namespace
