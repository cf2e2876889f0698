// The client and runner against the SSH host simulator (no root, no system accounts).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/client.hpp"
#include "host/ssh_sim_host.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace vost::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SSHSimHost;

// The client reports a failed login and a host key that does not match with this one message, so
// the tests below compare against it whether the key or the pin was wrong.
constexpr const char* refused = "SSH authentication or host verification failed";

// One simulator with two targets is shared by every test in the suite, while each test gets its
// own Client and its own scratch directory.
class SSHSimTest : public ::testing::Test {
 protected:
  // When the simulators are not built, sim stays null and every SetUp skips with the reason. A
  // failed Start also leaves sim null, because the ASSERT returns before the move.
  static void SetUpTestSuite() {
    if (!SSHSimHost::Unavailable().empty()) return;
    auto h = SSHSimHost::Start({.targets = {{"web-prod", "web"}, {"api-dev", "api"}}});
    ASSERT_TRUE(h) << h.error().message;
    sim = std::move(*h);
  }
  static void TearDownTestSuite() { sim.reset(); }
  // Skipping comes before mkdtemp, so a skipped test makes no directory. mkdtemp rewrites the
  // trailing XXXXXX of tmpl in place, so tmpl then holds the created path.
  void SetUp() override {
    if (!sim) GTEST_SKIP() << SSHSimHost::Unavailable();
    char tmpl[] = "/tmp/vost-sshsim-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Only the faults that a test may leave set are cleared here, because the next test shares the
  // simulator. The per-command exit fault is cleared by its own test, right after the call.
  void TearDown() override {
    if (!sim) return;
    for (auto f : {"slow", "oversized"}) sim->ClearFault(f);
    fs::remove_all(dir);
  }

  static const inventory::Host& host() { return sim->host(); }

  // The mode is applied after writing, so the default of 0644 holds whatever the umask is.
  std::string write(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  }
  // Writes size bytes in 1 MiB chunks and cuts the last chunk short. For example, 24 << 20 is
  // exactly 24 full chunks, and 1.5 MiB would be one full chunk and one half chunk.
  std::string artifact(const std::string& name, std::size_t size) {
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // The bytes are not constant, so a chunk that is dropped, repeated or out of place changes the
    // file's digest.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }
  // Reads the file in 1 MiB pieces until read returns 0. A read error gives "", which never equals
  // a hex digest, so the comparison that uses it fails.
  static std::string digest_of(const std::string& path) {
    crypto::Sha256 h;
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string buffer(1 << 20, '\0');
    while (auto n = ::read(fd.get(), buffer.data(), buffer.size())) {
      if (n < 0) return "";
      h.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return h.finish_hex();
  }
  // The configuration_sha256 is the SHA-256 of this exact document text, and the same digest is
  // handed back through digest. target and marker go in unescaped, so they must contain no quotes.
  static std::string revision(const std::string& target, const std::string& marker, std::string& digest) {
    std::string document = "{\"schema_version\":1,\"target_id\":\"" + target +
                           "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"" + marker +
                           "\"},\"build\":{},\"deployment\":{}},\"environment\":{},\"secret_references\":null}";
    digest = crypto::sha256_hex(document);
    return "{\"document\":" + document + ",\"configuration_sha256\":\"" + digest + "\"}";
  }

  // The shared simulator is static so that SetUpTestSuite and TearDownTestSuite can reach it. It
  // is destroyed in TearDownTestSuite.
  static inline std::unique_ptr<SSHSimHost> sim;
  Client client;
  std::string dir;
};

// Stage, activate and roll back are checked against the snapshot taken first. Rollback must
// restore both the release and the configuration digest that were active before, and must leave
// the activated release as the previous one.
TEST_F(SSHSimTest, StageActivateObserveAndRollBack) {
  auto before = client.Observe({}, host(), "api-dev");
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_TRUE(RequireSettled(*before));

  std::string config;
  auto staged = client.StageConfiguration({}, host(), "api-dev", revision("api-dev", "api", config));
  ASSERT_TRUE(staged) << staged.error().message;

  // Far larger than the channel window and the simulator's relay buffer.
  std::string path = artifact("api-2.0.0.tar.gz", 24 << 20);
  std::string digest = digest_of(path);
  // The final true is expected to show in the agent's recorded header as approve_forward_only,
  // which is checked below.
  auto r = client.Activate({}, host(), "api-dev", "api", path, digest, config, true);
  ASSERT_TRUE(r) << r.error().message;

  auto after = client.Observe({}, host(), "api-dev").value();
  EXPECT_TRUE(RequireSettled(after));
  // The release directory is named after the artifact's content: "sha256-" followed by its digest.
  EXPECT_EQ(files::base(after.ActiveRelease), "sha256-" + digest);
  EXPECT_EQ(digest_of(after.ActiveRelease), digest);  // every byte arrived, in order
  EXPECT_EQ(after.PreviousRelease, before->ActiveRelease);
  EXPECT_EQ(after.ActiveConfigurationDigest, config);
  EXPECT_EQ(client.Configuration({}, host(), "api-dev").value().Digest, config);
  EXPECT_NE(sim->ReadState("targets/api-dev.last-header.json").find("\"approve_forward_only\":true"),
            std::string::npos);

  auto back = client.Rollback({}, host(), "api-dev");
  ASSERT_TRUE(back) << back.error().message;
  auto rolled = client.Observe({}, host(), "api-dev").value();
  EXPECT_EQ(rolled.ActiveRelease, before->ActiveRelease);
  EXPECT_EQ(rolled.ActiveConfigurationDigest, before->ActiveConfigurationDigest);
  EXPECT_EQ(rolled.PreviousRelease, after.ActiveRelease);
}

// The exit fault makes the agent exit with status 4 and the text "disk full" for the receive
// command. The client must surface that exit status rather than an error from the interrupted
// write.
TEST_F(SSHSimTest, RefusalBeforeTheUploadEndsReachesTheCaller) {
  // The agent fails without reading the artifact while the client is still streaming it.
  std::string config;
  ASSERT_TRUE(client.StageConfiguration({}, host(), "web-prod", revision("web-prod", "web", config)));
  std::string path = artifact("web-1.0.0.tar.gz", 8 << 20);
  sim->SetFault("vost-receive-v1/exit", "4 disk full");
  auto r = client.Activate({}, host(), "web-prod", "web", path, digest_of(path), config, false);
  // The fault is cleared before any assertion, because a failing ASSERT would return, and TearDown
  // does not clear this fault.
  sim->ClearFault("vost-receive-v1/exit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation failed: exit status 4: disk full");
  // After the aborted upload, the host still answers the next session.
  EXPECT_TRUE(client.Observe({}, host(), "web-prod"));
}

TEST_F(SSHSimTest, ConcurrentSessionsAndSeparateAccounts) {
  // Each slot starts as a failure, so a thread that never ran its call would show up as an error.
  std::vector<Result<Snapshot>> results(8, fail("not run"));
  {
    std::vector<std::jthread> threads;
    // The jthreads join when the block ends, so every result is written before it is read.
    for (auto& r : results) threads.emplace_back([&] { r = client.Observe({}, host(), "web-prod"); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;

  // The observe account runs the agent as an observer: it may not roll back.
  inventory::Host h = host();
  // Both roles now log in with the observe account, whose agent refuses a rollback.
  h.deploy = h.observe;
  auto r = client.Rollback({}, h, "web-prod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "SSH operation failed: exit status 1: vost-agent-sim: command is not allowed for this account");
  // The deploy key does not open the observe account.
  h = host();
  // The observe account given the deploy account's key must be refused at login.
  h.observe.identity = h.deploy.identity;
  auto s = client.Observe({}, h, "web-prod");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, refused);
}

TEST_F(SSHSimTest, UnknownHostKeyIsRefused) {
  // Another key listed for this host and port, or no line at all.
  std::string pub = files::read_bounded(host().observe.identity + ".pub", 4096).value();
  // The line names this host and port but carries the client's own public key instead of the host
  // key, so the pattern matches and the key does not.
  std::string other = write("other", "[127.0.0.1]:" + std::to_string(sim->port()) + " " + pub);
  std::string empty = write("empty", "");
  for (const auto& known : {other, empty}) {
    inventory::Host h = host();
    h.observe.known_hosts = known;
    auto r = client.Observe({}, h, "web-prod");
    ASSERT_FALSE(r) << known;
    EXPECT_EQ(r.error().message, refused);
  }
}

TEST_F(SSHSimTest, HostKeyOfferedOnlyOutsideTheAlgorithmListIsRefused) {
  // The same pinned RSA key passes when signed with rsa-sha2-512 and fails when the host
  // offers it only as ssh-rsa (SHA-1).
  auto modern = SSHSimHost::Start({.targets = {{"web-prod", "web"}}, .host_key = "rsa"});
  ASSERT_TRUE(modern) << modern.error().message;
  auto ok = client.Observe({}, (*modern)->host(), "web-prod");
  EXPECT_TRUE(ok) << ok.error().message;

  auto legacy = SSHSimHost::Start(
      {.targets = {{"web-prod", "web"}}, .host_key = "rsa", .host_key_algorithms = "ssh-rsa"});
  ASSERT_TRUE(legacy) << legacy.error().message;
  auto r = client.Observe({}, (*legacy)->host(), "web-prod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refused);
}

// At the client level, truncated output is refused as unparseable JSON. The raw runner instead
// returns exactly max_command_output bytes and reports no error.
TEST_F(SSHSimTest, OversizedOutputIsCutAndRefused) {
  sim->SetFault("oversized");
  auto r = client.Observe({}, host(), "web-prod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "observer returned invalid JSON");

  sshclient::NativeSSHRunner runner;
  const auto& o = host().observe;
  std::vector<std::string> words = {"vost-observe-v1", "reconcile-target", "web-prod"};
  // The runner takes the target, port, known_hosts file and identity directly, with no inventory
  // host.
  auto out = runner.Run({}, {o.target, o.port, o.known_hosts, o.identity}, words, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->size(), sshclient::max_command_output);
}

TEST_F(SSHSimTest, SlowCommandIsCancelled) {
  // The slow fault holds the command for 30 (as passed). The canceller stops the call after 300
  // ms, long before that, and the jthread joins at the end of the test.
  sim->SetFault("slow", "30");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto r = client.Observe(stop.get_token(), host(), "web-prod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation cancelled");
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);

  // The host serves the next caller as before.
  sim->ClearFault("slow");
  EXPECT_TRUE(client.Observe({}, host(), "web-prod"));
}

}  // namespace
}  // namespace vost::host
