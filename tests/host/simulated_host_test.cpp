// The client against simulated hosts: the agent simulator behind the SSH host simulator
// (always) and behind a real OpenSSH sshd (as root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "host/client.hpp"
#include "host/simulated_host.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SimulatedHost;
using Launcher = SimulatedHost::Launcher;

// Each call computes a fresh deadline five minutes from that moment, not from program start.
const auto later = [] { return sshclient::deadline_in(5min); };

// Turns success into "ok" and failure into its message, so one EXPECT_EQ can compare both
// outcomes.
std::string message(const auto& r) { return r ? std::string("ok") : r.error().message; }

// Each case runs once per launcher, named by the instantiation at the end.
class SimulatedHostTest : public ::testing::TestWithParam<Launcher> {
 protected:
  // Stops the shared hosts once, after the last case of the suite, instead of after each case.
  static void TearDownTestSuite() { hosts.clear(); }
  // Unavailable launchers skip before anything starts. The first case of each launcher starts its
  // host with two targets, and later cases reuse it. Each case gets its own artifact folder.
  void SetUp() override {
    if (auto why = SimulatedHost::Unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // These options matter only when the host is first started; later calls return the running
    // host unchanged.
    auto shared = hosts.get({.launcher = GetParam(), .targets = {{"web-prod", "web"}, {"api-dev", "api"}}});
    ASSERT_TRUE(shared) << shared.error().message;
    sim = *shared;
    char tmpl[] = "/tmp/vost-artifacts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // A skipped case leaves sim null and creates no folder. Faults are cleared because the host
  // outlives the case and would carry them into the next one.
  void TearDown() override {
    if (!sim) return;
    EXPECT_TRUE(sim->ClearFaults());
    fs::remove_all(dir);
  }

  const inventory::Host& host() const { return sim->host(); }

  // A revision in the form the console stages: two-space indentation, document first.
  static std::string revision(const std::string& document, const std::string& digest) {
    // For example revision("{}", "ab") yields "{\n  \"document\": {},\n  \"configuration_sha256\":
    // \"ab\"\n}\n".
    return "{\n  \"document\": " + document + ",\n  \"configuration_sha256\": \"" + digest + "\"\n}\n";
  }
  // A compact document is its own canonical form.
  std::string stage(const std::string& target, const std::string& service) {
    // The digest is taken over the exact bytes sent, and the same digest is what Activate later
    // names as the configuration to apply.
    std::string document = "{\"schema_version\":1,\"target_id\":\"" + target +
                           "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"" + service +
                           "\"},\"build\":{},\"deployment\":{}},\"environment\":{},\"secret_references\":null}";
    std::string digest = crypto::sha256_hex(document);
    auto r = client.StageConfiguration({}, later(), host(), target, revision(document, digest));
    EXPECT_TRUE(r) << r.error().message;
    return digest;
  }
  // Byte i of every 1 MiB chunk is i*131 mod 251 (0, 131, 11, 142, ...). The last chunk is cut
  // short when size is not a multiple of 1 MiB, and a lost or shifted byte changes the digest.
  std::string artifact(const std::string& name, std::size_t size) {
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }
  // Reads 1 MiB at a time until read returns 0. A read error, including one from a failed open,
  // returns "", which never equals a hex digest.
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

  // One inline static instance is shared by every case and both launchers.
  static inline testing::SharedHosts hosts;
  SimulatedHost* sim = nullptr;
  Client client;
  std::string dir;
};

// Checks the state the host starts with before anything is staged.
TEST_P(SimulatedHostTest, ObserveAndConfiguration) {
  auto s = client.Observe({}, host(), "web-prod");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(RequireSettled(*s));
  EXPECT_TRUE(files::base(s->ActiveRelease).starts_with("sha256-"));

  auto c = client.Configuration({}, host(), "web-prod");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Digest, s->ActiveConfigurationDigest);
  EXPECT_NE(c->Spec.find("\"name\":\"web\""), std::string::npos) << c->Spec;

  // The agent's stderr reaches the caller after the client's status prefix.
  EXPECT_EQ(message(client.Observe({}, host(), "not-here")),
            "SSH operation failed: exit status 1: vost-agent-sim: target not-here is not managed here");
}

TEST_P(SimulatedHostTest, StageActivateObserveAndRollBack) {
  auto before = client.Observe({}, host(), "api-dev");
  ASSERT_TRUE(before) << before.error().message;
  std::string config = stage("api-dev", "api");

  // Far larger than the channel window and the simulator's relay buffer.
  std::string path = artifact("api-2.0.0.tar.gz", 24 << 20);
  std::string digest = digest_of(path);
  // The last argument is what the simulator records as approve_forward_only, checked against its
  // saved header below.
  auto r = client.Activate({}, later(), host(), "api-dev", "api", path, digest, config, true);
  ASSERT_TRUE(r) << r.error().message;

  auto after = client.Observe({}, host(), "api-dev").value();
  EXPECT_TRUE(RequireSettled(after));
  EXPECT_EQ(files::base(after.ActiveRelease), "sha256-" + digest);
  // The active release is a path on this machine, so its contents can be hashed and compared with
  // the artifact that was sent.
  EXPECT_EQ(digest_of(after.ActiveRelease), digest);  // every byte arrived, in order
  EXPECT_EQ(after.PreviousRelease, before->ActiveRelease);
  EXPECT_EQ(after.ActiveConfigurationDigest, config);
  EXPECT_EQ(after.PreviousConfigurationDigest, before->ActiveConfigurationDigest);
  EXPECT_EQ(client.Configuration({}, host(), "api-dev").value().Digest, config);
  EXPECT_NE(sim->ReadState("targets/api-dev.last-header.json").find("\"approve_forward_only\":true"),
            std::string::npos);

  // A rollback swaps active and previous for both release and configuration, as the four checks
  // below show.
  ASSERT_TRUE(client.Rollback({}, later(), host(), "api-dev"));
  auto back = client.Observe({}, host(), "api-dev").value();
  EXPECT_EQ(back.ActiveRelease, before->ActiveRelease);
  EXPECT_EQ(back.ActiveConfigurationDigest, before->ActiveConfigurationDigest);
  EXPECT_EQ(back.PreviousRelease, after.ActiveRelease);
  EXPECT_EQ(back.PreviousConfigurationDigest, config);
}

TEST_P(SimulatedHostTest, StagingRecomputesTheCanonicalDigest) {
  // Sent indented, environment keys out of order, a number written 1.0: the canonical form
  // sorts the keys and keeps every token as written.
  const std::string spec = R"({"schema_version": 2, "service": {"name": "web"}, "build": {}, "deployment": {"replicas": 1.0}})";
  const std::string document = "{\n    \"schema_version\": 1,\n    \"target_id\": \"web-prod\",\n"
                               "    \"base_configuration_sha256\": \"" + std::string(64, 'b') + "\",\n"
                               "    \"service_spec\": " + spec + ",\n"
                               "    \"environment\": {\n      \"ZONE\": \"eu <1>\",\n      \"LIMIT\": 5\n    },\n"
                               "    \"secret_references\": [\"db\"]\n  }";
  const std::string canonical =
      "{\"schema_version\":1,\"target_id\":\"web-prod\",\"base_configuration_sha256\":\"" + std::string(64, 'b') +
      "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"web\"},\"build\":{},\"deployment\":"
      "{\"replicas\":1.0}},\"environment\":{\"LIMIT\":5,\"ZONE\":\"eu <1>\"},\"secret_references\":[\"db\"]}";
  // The staged revision must carry the digest of this canonical form, not of the indented text.
  const std::string digest = crypto::sha256_hex(canonical);

  struct Case {
    std::string target, revision, want;
  } cases[] = {
      {"web-prod", revision(document, digest), "ok"},
      // the digest of the bytes as sent, not of the canonical form
      {"web-prod", revision(document, crypto::sha256_hex(document)),
       "vost-agent-sim: stage: configuration digest does not match the document"},
      {"web-prod", revision(document, std::string(64, 'c')),
       "vost-agent-sim: stage: configuration digest does not match the document"},
      {"api-dev", revision(document, digest), "vost-agent-sim: configuration revision is for another target"},
  };
  // Cases share one host, so the accepted revision is stored before the refusals are tried.
  for (const auto& c : cases) {
    auto r = client.StageConfiguration({}, later(), host(), c.target, c.revision);
    EXPECT_EQ(message(r), c.want == "ok" ? "ok" : "SSH operation failed: exit status 1: " + c.want) << c.revision;
  }
  // Only the canonical digest names a stored configuration; the digest of the sent bytes never
  // does.
  EXPECT_FALSE(sim->ReadState("configurations/" + digest + ".json").empty());
  EXPECT_TRUE(sim->ReadState("configurations/" + crypto::sha256_hex(document) + ".json").empty());
}

TEST_P(SimulatedHostTest, RefusalsReachTheCaller) {
  std::string path = artifact("web-1.0.0.tar.gz", 8 << 20);
  std::string digest = digest_of(path);
  // A configuration that was never staged is refused before any artifact is applied.
  EXPECT_EQ(message(client.Activate({}, later(), host(), "web-prod", "web", path, digest, std::string(64, 'e'), false)),
            "SSH operation failed: exit status 1: vost-agent-sim: configuration " + std::string(64, 'e') +
                " is not staged");

  // The agent fails without reading the artifact while the client is still streaming it.
  std::string config = stage("web-prod", "web");
  // Scoped to the vost-receive-v1 command word, the value "4 disk full" makes the agent exit with
  // status 4 and write "disk full".
  ASSERT_TRUE(sim->SetFault("exit", "4 disk full", "vost-receive-v1"));
  EXPECT_EQ(message(client.Activate({}, later(), host(), "web-prod", "web", path, digest, config, false)),
            "SSH operation failed: exit status 4: disk full");
  EXPECT_TRUE(client.Observe({}, host(), "web-prod")) << "only receiving fails";

  // The observe account runs the agent as an observer: it may not roll back.
  inventory::Host h = host();
  // The deploy endpoint is given the observe credentials, so the rollback logs in as the observe
  // account.
  h.deploy = h.observe;
  EXPECT_EQ(message(client.Rollback({}, later(), h, "web-prod")),
            "SSH operation failed: exit status 1: vost-agent-sim: command is not allowed for this account");
}

TEST_P(SimulatedHostTest, WhatAnAgentMayAnswer) {
  struct Case {
    const char* fault;
    const char* value;
    std::string want;  // Observe's error, or the RequireSettled message
  } cases[] = {
      {"empty-output", "", "observer returned invalid JSON"},
      {"oversized", "", "observer returned invalid JSON"},
      {"unsettled", "reconciling", "managed host is not settled: consistent=false disposition=\"reconciling\""},
      {"disposition", "degraded", "managed host is not settled: consistent=true disposition=\"degraded\""},
  };
  // Each fault is cleared after its case so the next case starts from a clean agent.
  for (const auto& c : cases) {
    ASSERT_TRUE(sim->SetFault(c.fault, c.value));
    auto s = client.Observe({}, host(), "web-prod");
    // When Observe succeeds, the settledness check's message is compared; when it fails, Observe's
    // own error is compared.
    EXPECT_EQ(s ? message(RequireSettled(*s)) : s.error().message, c.want) << c.fault;
    ASSERT_TRUE(sim->ClearFault(c.fault));
  }

  // With drift set, two observations in a row report different active releases.
  ASSERT_TRUE(sim->SetFault("drift"));
  auto first = client.Observe({}, host(), "web-prod").value();
  auto second = client.Observe({}, host(), "web-prod").value();
  EXPECT_NE(first.ActiveRelease, second.ActiveRelease);
}

TEST_P(SimulatedHostTest, FaultSettersReportFailure) {
  EXPECT_FALSE(sim->SetFault("no-such-fault"));
  // A scope with spaces and capitals is refused just like an unknown fault name.
  EXPECT_FALSE(sim->SetFault("slow", "1", "Not A Scope"));
  EXPECT_FALSE(sim->ClearFault("no-such-fault"));
  EXPECT_TRUE(sim->ClearFault("slow")) << "clearing a fault that is not set is fine";
}

TEST_P(SimulatedHostTest, HungCommandsEndAtTheirBound) {
  // Only web-prod hangs; api-dev on the same host answers.
  ASSERT_TRUE(sim->SetFault("slow", "30", "web-prod"));
  // The read timeout bounds each call, and it is raised again before the api-dev call that must
  // succeed.
  client.ReadTimeout = 1s;
  auto r = client.Observe({}, host(), "web-prod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation timed out");
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(message(client.Configuration({}, host(), "web-prod")), "SSH operation timed out");
  client.ReadTimeout = 30s;
  EXPECT_TRUE(client.Observe({}, host(), "api-dev"));

  // A change is bounded by the caller's deadline.
  ASSERT_TRUE(sim->SetFault("slow", "30", "vost-control-v1"));
  // Scoped to vost-control-v1, the fault slows the rollback, which only its one-second deadline
  // ends.
  auto rb = client.Rollback({}, sshclient::deadline_in(1s), host(), "api-dev");
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().kind, ErrorKind::timeout);

  // A stop request ends a call at once.
  std::stop_source stop;
  // The snapshot lets the canceller wait for this Observe's own command, not for commands left
  // over from the timed-out calls.
  const auto hung = sim->RunningCommands();  // the calls above may still be ending on the host
  // The jthread joins when the test body ends, after the cancelled Observe has returned.
  std::jthread canceller([&] {
    // Once the host runs the command: a stop before the connection is made is no cancellation.
    EXPECT_TRUE(sim->WaitForNewCommand(hung));
    stop.request_stop();
  });
  r = client.Observe(stop.get_token(), host(), "web-prod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH operation cancelled");
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);

  ASSERT_TRUE(sim->ClearFaults());
  EXPECT_TRUE(client.Observe({}, host(), "web-prod")) << "the host serves the next caller as before";
}

TEST_P(SimulatedHostTest, ConcurrentSessions) {
  // Results start as failures, so a thread that never assigns its slot would show up as an error.
  std::vector<Result<Snapshot>> results(8, fail("not run"));
  {
    // The threads live in an inner block, so each jthread joins on leaving it, before the results
    // are checked. All eight share one client at once.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = client.Observe({}, host(), "web-prod"); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
}

// Test names end in "ssh_sim" or "sshd" through Name.
INSTANTIATE_TEST_SUITE_P(Launchers, SimulatedHostTest, ::testing::Values(Launcher::ssh_sim, Launcher::sshd),
                         [](const auto& info) { return std::string(SimulatedHost::Name(info.param)); });

// The local invocation the console uses to expand build plans.
TEST(AgentSimulator, BuildPlanPinsToolchains) {
  // The default launcher requires both simulator binaries, although only the agent simulator runs
  // here.
  if (auto why = SimulatedHost::Unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  char tmpl[] = "/tmp/vost-plan-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // One project file with three profiles: no toolchains, one pinned toolchain, and a toolchain
  // with only a name.
  std::ofstream(dir + "/project.json") << R"({"project":"shop","profile":{"id":"go","sha256":")" +
                                              std::string(64, 'a') + R"("},"triggers":{"branches":["main"]}})";
  std::ofstream(dir + "/plain.json") << R"({"worker_labels":["linux"]})";
  const std::string pinned = R"({"name":"go","version":"1.22.4","sha256":")" + std::string(64, 'd') + "\"}";
  std::ofstream(dir + "/pinned.json") << R"({"toolchains":[)" + pinned + "]}";
  std::ofstream(dir + "/broken.json") << R"({"toolchains":[{"name":"go"}]})";
  const std::string sim = std::string(VOST_BINARY_DIR) + "/tools/agent-sim/vost-agent-sim";
  auto plan = [&](const std::string& profile) {
    // PATH is limited to system folders, so the plan cannot depend on tools found elsewhere on the
    // caller's PATH.
    return testing::run(sim, {"build-plan", "-project", dir + "/project.json", "-profile", dir + "/" + profile},
                        {{"PATH", "/usr/bin:/bin"}});
  };

  for (const char* profile : {"plain.json", "pinned.json"}) {
    auto e = plan(profile);
    ASSERT_EQ(e.status, 0) << e.err;
    auto v = json::parse(e.out);
    ASSERT_TRUE(v) << e.out;
    const auto& out = v->as_object();
    const auto& p = out.at("plan").as_object();
    // plan_sha256 must equal the SHA-256 of the plan as json::encode writes it.
    EXPECT_EQ(out.at("plan_sha256").as_string(), crypto::sha256_hex(json::encode(p)));
    const auto& toolchains = p.at("toolchains").as_array();
    ASSERT_FALSE(toolchains.empty()) << "a plan without toolchains can never match a receipt";
    for (const auto& tc : toolchains) {
      EXPECT_FALSE(tc.at("name").as_string().empty());
      EXPECT_FALSE(tc.at("version").as_string().empty());
      EXPECT_TRUE(encoding::is_digest(tc.at("sha256").as_string()));
    }
    if (std::string(profile) == "pinned.json") {
      // A pinned toolchain comes back exactly as given, with its version and digest unchanged.
      EXPECT_EQ(json::encode(toolchains), "[" + pinned + "]");
    }
  }
  // A toolchain without a version or digest makes the command exit non-zero.
  EXPECT_NE(plan("broken.json").status, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vost::host
