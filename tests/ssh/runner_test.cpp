#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host/simulated_host.hpp"
#include "platform/files.hpp"
#include "platform/ssh/runner.hpp"

namespace vost::sshclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// An Ed25519 identity in OpenSSH form, optionally encrypted.
void write_identity(const std::string& path, const char* passphrase = nullptr) {
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  fs::remove(path);
  ASSERT_EQ(ssh_pki_export_privkey_file(key, passphrase, nullptr, nullptr, path.c_str()), SSH_OK);
  ssh_key_free(key);
  ::chmod(path.c_str(), 0600);
}

std::vector<std::string> words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

class RunnerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vost-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write_file(dir + "/known_hosts", "", 0644);
    write_identity(dir + "/id");
    runner.DialContext = [this](std::stop_token, const std::string&, int) -> Result<int> {
      ++dials;
      return fail("no network in this test");
    };
    runner.Timing = [this](const TransportTiming& t) { timings.push_back(t); };
  }
  void TearDown() override { fs::remove_all(dir); }
  Endpoint endpoint() const { return {"vost-observe@127.0.0.1", 2222, dir + "/known_hosts", dir + "/id"}; }
  std::string run(const std::vector<std::string>& w, Endpoint e) {
    auto r = runner.Run({}, e, w, nullptr);
    return r ? "ok" : r.error().message;
  }

  std::string dir;
  NativeSSHRunner runner;
  int dials = 0;
  std::vector<TransportTiming> timings;
};

TEST_F(RunnerChecks, InvalidRequestsNeverConnect) {
  auto nine = std::vector<std::string>(9, "x");
  for (const auto& w : {std::vector<std::string>{}, nine, words({"vost-observe-v1", "two words"}),
                        words({"vost-observe-v1", "-flag"}), words({"a;b"})})
    EXPECT_EQ(run(w, endpoint()), "SSH request is invalid");
  auto e = endpoint();
  e.port = 0;
  EXPECT_EQ(run(words({"vost-observe-v1"}), e), "SSH endpoint is invalid");
  EXPECT_EQ(dials, 0);

  // Every call hands over one timing record, whatever its path.
  ASSERT_EQ(timings.size(), 6u);
  EXPECT_EQ(timings.back().Target, "vost-observe@127.0.0.1");
  EXPECT_EQ(timings.back().Operation, "vost-observe-v1");
  EXPECT_EQ(timings[0].Operation, "");
}

TEST_F(RunnerChecks, IdentityAndKnownHostsAreReadFirst) {
  auto w = words({"vost-observe-v1", "reconcile-target", "web"});
  write_file(dir + "/id", "", 0600);
  EXPECT_EQ(run(w, endpoint()), "SSH identity is unavailable");
  write_file(dir + "/id", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", 0600);
  EXPECT_EQ(run(w, endpoint()), "SSH identity is invalid");
  write_identity(dir + "/id", "secret passphrase");
  EXPECT_EQ(run(w, endpoint()), "SSH identity is invalid");
  write_identity(dir + "/id");
  write_file(dir + "/known_hosts", "[127.0.0.1]:2222 ssh-ed25519 ###\n", 0644);
  EXPECT_EQ(run(w, endpoint()), "SSH known-hosts policy is invalid");
  EXPECT_EQ(dials, 0);

  write_file(dir + "/known_hosts", "", 0644);
  EXPECT_EQ(run(w, endpoint()), "SSH host is unavailable");
  EXPECT_EQ(dials, 1);
}

TEST_F(RunnerChecks, ClosedPortIsUnavailable) {
  int closed_port;
  {
    files::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    closed_port = ntohs(a.sin_port);
  }
  NativeSSHRunner plain;  // the built-in dialer
  auto e = endpoint();
  e.port = closed_port;
  auto r = plain.Run({}, e, words({"vost-observe-v1"}), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH host is unavailable");
}

// A listener whose accept queue is full: further connection attempts hang.
struct Saturated {
  files::Fd listener;
  std::vector<files::Fd> pending;
  int port = 0;
  Saturated() {
    listener.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 64; ++i) {
      files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd.get(), POLLOUT, 0};
      bool connected = ::poll(&p, 1, 200) == 1;
      pending.push_back(std::move(fd));
      if (!connected) return;
    }
  }
};

TEST(Dial, ClosedPortTimeOutAndStop) {
  int closed_port;
  {
    Saturated probe;  // take a free port, then release it
    closed_port = probe.port;
  }
  auto r = dial_tcp({}, "127.0.0.1", closed_port, 2s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Connection refused"), std::string::npos) << r.error().message;

  Saturated busy;
  r = dial_tcp({}, "127.0.0.1", busy.port, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message;

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  r = dial_tcp(stop.get_token(), "127.0.0.1", busy.port, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
}

// Against a real sshd running the agent simulator.
class RunnerAgainstSSHD : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::SimulatedHost::Unavailable().empty()) return;
    auto h = testing::SimulatedHost::Start({.targets = {{"web-prod", "web"}}});
    ASSERT_TRUE(h) << h.error().message;
    host = std::move(*h);
  }
  static void TearDownTestSuite() { host.reset(); }
  void SetUp() override {
    if (!host) GTEST_SKIP() << testing::SimulatedHost::Unavailable();
  }
  void TearDown() override {
    if (host)
      for (auto f : {"slow", "exit", "oversized"}) host->ClearFault(f);
  }
  static Endpoint observe() {
    const auto& o = host->host().observe;
    return {o.target, o.port, o.known_hosts, o.identity};
  }

  static inline std::unique_ptr<testing::SimulatedHost> host;
  NativeSSHRunner runner;
  std::vector<std::string> reconcile = words({"vost-observe-v1", "reconcile-target", "web-prod"});
};

TEST_F(RunnerAgainstSSHD, RunsTheCommandAndRecordsTiming) {
  std::vector<TransportTiming> timings;
  runner.Timing = [&](const TransportTiming& t) { timings.push_back(t); };
  auto out = runner.Run({}, observe(), reconcile, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->find("\"disposition\":\"settled\""), std::string::npos) << *out;
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].Operation, "vost-observe-v1");
  EXPECT_EQ(timings[0].Target, observe().target);
  EXPECT_GE(timings[0].TotalMilliseconds, timings[0].AuthenticationMilliseconds);
  EXPECT_NE(timing_json(timings[0]).find("\"operation\":\"vost-observe-v1\",\"connection_ms\":"), std::string::npos);
}

TEST_F(RunnerAgainstSSHD, UntrustedHostKeyOrIdentityIsRefused) {
  char tmpl[] = "/tmp/vost-kh-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Another key listed for this host and port.
  std::string pub = files::read_bounded(host->dir() + "/client/observe_ed25519.pub", 4096).value();
  write_file(dir + "/other", "[127.0.0.1]:" + std::to_string(host->port()) + " " + pub, 0644);
  write_file(dir + "/empty", "", 0644);
  for (auto known : {"/other", "/empty"}) {
    auto e = observe();
    e.known_hosts = dir + known;
    auto r = runner.Run({}, e, reconcile, nullptr);
    ASSERT_FALSE(r) << known;
    EXPECT_EQ(r.error().message, "SSH authentication or host verification failed");
  }
  auto e = observe();
  e.identity = host->host().deploy.identity;  // not authorized for the observe account
  auto r = runner.Run({}, e, reconcile, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH authentication or host verification failed");
  fs::remove_all(dir);
}

TEST_F(RunnerAgainstSSHD, HostKeyAlgorithmOutsideTheListIsRefused) {
  // The same kind of RSA host key passes with rsa-sha2-512 and fails when the server only
  // signs with ssh-rsa (SHA-1), even though the key is pinned.
  auto modern = testing::SimulatedHost::Start({.targets = {{"web-prod", "web"}}, .host_key = "rsa"});
  ASSERT_TRUE(modern) << modern.error().message;
  auto legacy = testing::SimulatedHost::Start(
      {.targets = {{"web-prod", "web"}}, .host_key = "rsa", .host_key_algorithms = "ssh-rsa"});
  ASSERT_TRUE(legacy) << legacy.error().message;
  auto endpoint = [](const testing::SimulatedHost& h) {
    const auto& o = h.host().observe;
    return Endpoint{o.target, o.port, o.known_hosts, o.identity};
  };
  auto ok = runner.Run({}, endpoint(**modern), reconcile, nullptr);
  EXPECT_TRUE(ok) << ok.error().message;
  auto r = runner.Run({}, endpoint(**legacy), reconcile, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH authentication or host verification failed");
}

TEST_F(RunnerAgainstSSHD, ConcurrentCallsAreIndependent) {
  std::vector<Result<std::string>> results(8, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = runner.Run({}, observe(), reconcile, nullptr); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
}

TEST_F(RunnerAgainstSSHD, OutputIsCutAtOneMebibyte) {
  host->SetFault("oversized");
  auto out = runner.Run({}, observe(), reconcile, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->size(), max_command_output);
  EXPECT_TRUE(out->starts_with("{\"pad\":\"xxx"));
}

TEST_F(RunnerAgainstSSHD, NonZeroExitQuotesTrimmedStderr) {
  host->SetFault("exit", "3 \n  the agent refused  \n");
  auto r = runner.Run({}, observe(), reconcile, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation failed: exit status 3: the agent refused");
}

TEST_F(RunnerAgainstSSHD, StopClosesTheConnection) {
  host->SetFault("slow", "20");
  std::stop_source stop;
  std::vector<TransportTiming> timings;
  runner.Timing = [&](const TransportTiming& t) { timings.push_back(t); };
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto r = runner.Run(stop.get_token(), observe(), reconcile, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation cancelled");
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(timings.size(), 1u);

  // Already stopped: nothing runs.
  r = runner.Run(stop.get_token(), observe(), reconcile, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH host is unavailable");
}

}  // namespace
}  // namespace vost::sshclient
