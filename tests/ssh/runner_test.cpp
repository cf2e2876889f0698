#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <thread>

#include "host/simulated_host.hpp"
#include "platform/files.hpp"
#include "platform/ssh/runner.hpp"
#include "support/temp_dir.hpp"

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
    runner.DialContext = [this](std::stop_token, Deadline, const std::string&, int) -> Result<int> {
      ++dials;
      return fail("no network in this test");
    };
    runner.Timing = [this](const TransportTiming& t) { timings.push_back(t); };
  }
  void TearDown() override { fs::remove_all(dir); }
  Endpoint endpoint() const { return {"vost-observe@127.0.0.1", 2222, dir + "/known_hosts", dir + "/id"}; }
  std::string run(const std::vector<std::string>& w, Endpoint e) {
    auto r = runner.Run({}, deadline_in(30s), e, w, nullptr);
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

// A loopback port bound but not listening: connections to it are refused, and no other test
// running at the same time can take it while it is held.
struct ClosedPort {
  files::Fd socket;
  int port = 0;
  ClosedPort() {
    socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

TEST_F(RunnerChecks, ClosedPortIsUnavailable) {
  ClosedPort closed;
  NativeSSHRunner plain;  // the built-in dialer
  auto e = endpoint();
  e.port = closed.port;
  auto r = plain.Run({}, deadline_in(30s), e, words({"vost-observe-v1"}), nullptr);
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
  ClosedPort closed;
  auto r = dial_tcp({}, "127.0.0.1", closed.port, 2s);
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

// Peers that end a connection early: one closes at once, one answers with a banner and
// closes, one stays silent until the caller gives up. Each makes libssh close its socket.
class DroppingPeer {
 public:
  enum class Mode { close, banner, silent };
  explicit DroppingPeer(Mode mode) : mode_(mode) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    serving_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~DroppingPeer() {
    serving_.request_stop();
    ::shutdown(listener_.get(), SHUT_RDWR);
  }
  int port = 0;

 private:
  void serve(std::stop_token stop) {
    std::vector<files::Fd> held;
    while (!stop.stop_requested()) {
      files::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      if (mode_ == Mode::banner) {
        const char banner[] = "SSH-2.0-Dropper\r\n";
        [[maybe_unused]] auto n = ::write(c.get(), banner, sizeof banner - 1);
      }
      if (mode_ == Mode::silent) held.push_back(std::move(c));
      if (held.size() > 32) held.erase(held.begin());
    }
  }
  Mode mode_;
  files::Fd listener_;
  std::jthread serving_;
};

// Opens descriptors of its own and checks that they stay its own until it closes them.
class DescriptorWatch {
 public:
  DescriptorWatch()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            struct stat before {};
            if (fd < 0 || ::fstat(fd, &before) != 0) continue;
            for (int i = 0; i < 200; ++i) {
              struct stat now {};
              if (::fstat(fd, &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev) {
                ++lost;
                fd = -1;  // no longer ours: never close it
                break;
              }
            }
            if (fd >= 0) ::close(fd);
          }
        }) {}
  std::atomic<int> lost{0};

 private:
  std::jthread thread_;
};

TEST_F(RunnerChecks, DroppedAndCancelledRunsCloseOnlyTheirOwnDescriptors) {
  DroppingPeer closing(DroppingPeer::Mode::close), banner(DroppingPeer::Mode::banner),
      silent(DroppingPeer::Mode::silent);
  DescriptorWatch watch;
  NativeSSHRunner plain;
  std::atomic<int> succeeded{0}, slow{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 3; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < 60; ++i) {
          auto e = endpoint();
          const int which = (i + t) % 3;
          e.port = which == 0 ? closing.port : which == 1 ? banner.port : silent.port;
          std::stop_source stop;
          std::jthread canceller;
          if (which == 2)
            canceller = std::jthread([&stop] {
              std::this_thread::sleep_for(2ms);
              stop.request_stop();
            });
          const auto began = std::chrono::steady_clock::now();
          auto r = plain.Run(stop.get_token(), deadline_in(60s), e, words({"vost-observe-v1"}), nullptr);
          if (r) ++succeeded;
          // A shutdown that reaches another descriptor leaves libssh waiting for its own time-out.
          if (std::chrono::steady_clock::now() - began > 5s) ++slow;
        }
      });
  }
  EXPECT_EQ(succeeded.load(), 0) << "no peer here can run a command";
  EXPECT_EQ(slow.load(), 0) << "a cancelled run did not end at once";
  EXPECT_EQ(watch.lost.load(), 0) << "a run closed a descriptor that another thread had opened";
}

// Against the agent simulator behind the SSH host simulator and, as root, behind OpenSSH sshd.
using testing::SimulatedHost;
using Launcher = SimulatedHost::Launcher;

class RunnerAgainstHost : public ::testing::TestWithParam<Launcher> {
 protected:
  static void TearDownTestSuite() { hosts.clear(); }
  void SetUp() override {
    if (auto why = SimulatedHost::Unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto shared = hosts.get({.launcher = GetParam(), .targets = {{"web-prod", "web"}}});
    ASSERT_TRUE(shared) << shared.error().message;
    host = *shared;
  }
  void TearDown() override {
    if (host) {
      EXPECT_TRUE(host->ClearFaults());
    }
  }
  static Endpoint endpoint(const SimulatedHost& h) {
    const auto& o = h.host().observe;
    return {o.target, o.port, o.known_hosts, o.identity};
  }
  Endpoint observe() const { return endpoint(*host); }
  Result<std::string> run(const Endpoint& e, std::stop_token stop = {}, Deadline deadline = deadline_in(30s)) {
    return runner.Run(std::move(stop), deadline, e, reconcile, nullptr);
  }

  static inline testing::SharedHosts hosts;
  SimulatedHost* host = nullptr;
  NativeSSHRunner runner;
  std::vector<std::string> reconcile = words({"vost-observe-v1", "reconcile-target", "web-prod"});
};

TEST_P(RunnerAgainstHost, RunsTheCommandAndRecordsTiming) {
  std::vector<TransportTiming> timings;
  runner.Timing = [&](const TransportTiming& t) { timings.push_back(t); };
  auto out = run(observe());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->find("\"disposition\":\"settled\""), std::string::npos) << *out;
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].Operation, "vost-observe-v1");
  EXPECT_EQ(timings[0].Target, observe().target);
  EXPECT_GE(timings[0].TotalMilliseconds, timings[0].AuthenticationMilliseconds);
  EXPECT_NE(timing_json(timings[0]).find("\"operation\":\"vost-observe-v1\",\"connection_ms\":"), std::string::npos);
}

TEST_P(RunnerAgainstHost, UntrustedHostKeyOrIdentityIsRefused) {
  testing::TempDir dir;
  // Another key listed for this host and port, or no line at all.
  std::string pub = files::read_bounded(host->dir() + "/client/observe_ed25519.pub", 4096).value();
  dir.write("other", "[127.0.0.1]:" + std::to_string(host->port()) + " " + pub, 0644);
  dir.write("empty", "", 0644);
  for (auto known : {"other", "empty"}) {
    auto e = observe();
    e.known_hosts = dir.file(known);
    auto r = run(e);
    ASSERT_FALSE(r) << known;
    EXPECT_EQ(r.error().message, "SSH authentication or host verification failed");
  }
  auto e = observe();
  e.identity = host->host().deploy.identity;  // not authorized for the observe account
  auto r = run(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH authentication or host verification failed");
}

TEST_P(RunnerAgainstHost, HostKeyAlgorithmOutsideTheListIsRefused) {
  // The same kind of RSA host key passes with rsa-sha2-512 and fails when the server only
  // signs with ssh-rsa (SHA-1), even though the key is pinned.
  auto modern = SimulatedHost::Start({.launcher = GetParam(), .targets = {{"web-prod", "web"}}, .host_key = "rsa"});
  ASSERT_TRUE(modern) << modern.error().message;
  auto legacy = SimulatedHost::Start(
      {.launcher = GetParam(), .targets = {{"web-prod", "web"}}, .host_key = "rsa", .host_key_algorithms = "ssh-rsa"});
  ASSERT_TRUE(legacy) << legacy.error().message;
  auto ok = run(endpoint(**modern));
  EXPECT_TRUE(ok) << ok.error().message;
  auto r = run(endpoint(**legacy));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH authentication or host verification failed");
}

TEST_P(RunnerAgainstHost, ConcurrentCallsAreIndependent) {
  std::vector<Result<std::string>> results(8, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = run(observe()); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
}

TEST_P(RunnerAgainstHost, OutputIsCutAtOneMebibyte) {
  ASSERT_TRUE(host->SetFault("oversized"));
  auto out = run(observe());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->size(), max_command_output);
  EXPECT_TRUE(out->starts_with("{\"pad\":\"xxx"));
}

TEST_P(RunnerAgainstHost, NonZeroExitQuotesTrimmedStderr) {
  ASSERT_TRUE(host->SetFault("exit", "3 \n  the agent refused  \n"));
  auto r = run(observe());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation failed: exit status 3: the agent refused");
}

TEST_P(RunnerAgainstHost, StopOrDeadlineClosesTheConnection) {
  ASSERT_TRUE(host->SetFault("slow", "20"));
  std::vector<TransportTiming> timings;
  runner.Timing = [&](const TransportTiming& t) { timings.push_back(t); };
  std::stop_source stop;
  const auto earlier = host->RunningCommands();
  std::jthread canceller([&] {
    // Once the host runs the command: a stop before the connection is made is no cancellation.
    EXPECT_TRUE(host->WaitForNewCommand(earlier));
    stop.request_stop();
  });
  auto r = run(observe(), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation cancelled");
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(timings.size(), 1u);

  // Already stopped: nothing runs.
  r = run(observe(), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH host is unavailable");

  // The deadline ends a command that never answers (or, on a slow machine, its handshake);
  // one already past ends the call at once.
  r = run(observe(), {}, deadline_in(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation timed out");
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  const auto dials = timings.size();
  r = run(observe(), {}, std::chrono::steady_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(timings.back().ConnectionMilliseconds, 0);
  EXPECT_EQ(timings.size(), dials + 1);
}

INSTANTIATE_TEST_SUITE_P(Launchers, RunnerAgainstHost, ::testing::Values(Launcher::ssh_sim, Launcher::sshd),
                         [](const auto& info) { return std::string(SimulatedHost::Name(info.param)); });

}  // namespace
}  // namespace vost::sshclient
