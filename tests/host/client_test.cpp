/*
 * Tests the host Client against FakeRunner, which replaces the SSH runner: each call records its
 * target, command words, full stdin and deadline, then returns a preset reply. Observe and
 * Configuration go to the observe endpoint with no input. StageConfiguration, Rollback and
 * Activate go to the deploy endpoint, and Stage and Activate send a Frame-wrapped JSON document,
 * with Activate's artifact bytes following it. Bad input is refused with fixed messages, and
 * Activate's refusals are checked to happen before any call. RequireSettled's messages and
 * CheckReceiveHeader are tested on their own.
 */
#include "host/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/receive.hpp"
#include "platform/crypto.hpp"

namespace vost::host {
namespace {

namespace fs = std::filesystem;

// Records each call and its whole stdin, and answers with a fixed reply.
class FakeRunner : public sshclient::SSHRunner {
 public:
  // One recorded call. The deadline is kept so the timeout test can tell reads from changes.
  struct Call {
    std::string target;
    std::vector<std::string> words;
    std::string input;
    bool has_input = false;
    sshclient::Deadline deadline;
  };
  // Reply for every call. A test may set it to a failure to check that SSH errors pass through
  // unchanged.
  Result<std::string> reply = std::string("{}");
  std::vector<Call> calls;

  // Drains the reader until it returns 0. A read error is returned and the call is not recorded,
  // so calls only holds calls whose input arrived whole.
  Result<std::string> Run(std::stop_token, sshclient::Deadline deadline, const sshclient::Endpoint& e,
                          std::span<const std::string> words, sshclient::Reader* input) override {
    Call c{e.target, {words.begin(), words.end()}, {}, input != nullptr, deadline};
    if (input) {
      // A fixed buffer; larger input simply takes several reads.
      char buf[70000];
      for (;;) {
        auto n = input->read(buf, sizeof buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        c.input.append(buf, *n);
      }
    }
    calls.push_back(std::move(c));
    return reply;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own directory. The two endpoints differ only in their user, which
  // is how the tests tell the observe and deploy paths apart.
  void SetUp() override {
    char tmpl[] = "/tmp/vost-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write(dir + "/known_hosts", "", 0644);
    write(dir + "/id", "key", 0600);
    host.id = "sim";
    host.observe = {"vost-observe@127.0.0.1", 2222, dir + "/known_hosts", dir + "/id"};
    host.deploy = {"vost-deploy@127.0.0.1", 2222, dir + "/known_hosts", dir + "/id"};
    client.Runner = runner;
  }
  void TearDown() override { fs::remove_all(dir); }
  // chmod after writing sets the exact mode, whatever the umask.
  static void write(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  // The file name becomes artifact_name in the receive header.
  std::string artifact(const std::string& data) {
    std::string p = dir + "/web-1.2.3.tar.gz";
    write(p, data, 0644);
    return p;
  }

  std::string dir;
  inventory::Host host;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  Client client;
  // A well-formed 64-digit lowercase hex digest.
  std::string digest_a = std::string(64, 'a');
  // Deadline passed to changing calls; ReadsAreBoundedChangesEndAtTheCallersDeadline checks that
  // it reaches the runner unchanged.
  sshclient::Deadline later = sshclient::deadline_in(std::chrono::minutes(15));
};

// Turns success into "ok", so one EXPECT_EQ covers both outcomes.
std::string message(const auto& r) { return r ? std::string("ok") : r.error().message; }

TEST_F(ClientTest, ObserveFlattensTheEnvelope) {
  // The fields nested under "state" are lifted onto the Snapshot, and unknown keys such as "extra"
  // and "other" are ignored.
  runner->reply = std::string(R"({"consistent":true,"disposition":"settled","extra":[1],
    "state":{"active_release":"/r/sha256-1","previous_release":"/r/sha256-0","active_configuration_digest":"c1",
             "previous_configuration_digest":"c0","rollback_blocked":true,"rollback_block_reason":"forward only",
             "other":null}})");
  auto s = client.Observe({}, host, "web-prod");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->ActiveRelease, "/r/sha256-1");
  EXPECT_EQ(s->PreviousRelease, "/r/sha256-0");
  EXPECT_EQ(s->ActiveConfigurationDigest, "c1");
  EXPECT_EQ(s->PreviousConfigurationDigest, "c0");
  EXPECT_TRUE(s->Consistent);
  EXPECT_EQ(s->Disposition, "settled");
  EXPECT_TRUE(s->RollbackBlocked);
  EXPECT_EQ(s->RollbackBlockReason, "forward only");
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].target, "vost-observe@127.0.0.1");
  EXPECT_EQ(runner->calls[0].words, (std::vector<std::string>{"vost-observe-v1", "reconcile-target", "web-prod"}));
  EXPECT_FALSE(runner->calls[0].has_input);
}

// "Web" and "w" fail target validation before the reply is used. A quoted string of over 1024 *
// 1024 bytes is valid JSON, yet it is still refused as invalid.
TEST_F(ClientTest, ObserveFailures) {
  struct Case {
    std::string target;
    Result<std::string> reply;
    std::string want;
  } cases[] = {
      {"Web", std::string("{}"), "target ID is invalid"},
      {"w", std::string("{}"), "target ID is invalid"},
      {"web", std::string(""), "observer returned invalid JSON"},
      {"web", std::string("{\"consistent\":true"), "observer returned invalid JSON"},
      {"web", std::string("{} {}"), "observer returned invalid JSON"},
      {"web", "\"" + std::string(1024 * 1024, 'x') + "\"", "observer returned invalid JSON"},
      {"web", std::string("[]"), "host returned invalid reconciliation state"},
      {"web", std::string("{\"consistent\":\"yes\"}"), "host returned invalid reconciliation state"},
      {"web", std::string("{\"state\":{\"active_release\":7}}"), "host returned invalid reconciliation state"},
      {"web", fail("SSH operation failed: exit status 1: no"), "SSH operation failed: exit status 1: no"},
  };
  for (const auto& c : cases) {
    runner->reply = c.reply;
    EXPECT_EQ(message(client.Observe({}, host, c.target)), c.want) << c.target << " " << c.reply.value_or("");
  }
  // With port 0 the endpoint itself is refused.
  host.observe.port = 0;
  EXPECT_EQ(message(client.Observe({}, host, "web")), "SSH endpoint is invalid");
}

TEST_F(ClientTest, ConfigurationKeepsTheRawSpecification) {
  std::string spec = "{ \"schema_version\" : 2, \"n\": 1.50, \"s\": \"a\\u00e9\" }";
  runner->reply = "{\"configuration_sha256\":\"" + digest_a + "\",\"service_spec\":" + spec +
                  ",\"target_id\":\"web-prod\",\"more\":1}";
  auto c = client.Configuration({}, host, "web-prod");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->TargetID, "web-prod");
  EXPECT_EQ(c->Digest, digest_a);
  EXPECT_EQ(c->Spec, spec);
  EXPECT_EQ(runner->calls.back().words, (std::vector<std::string>{"vost-observe-v1", "configuration", "web-prod"}));

  // Refused in order: a target other than the one asked for, a 63-digit digest, a missing
  // service_spec, and a non-string target_id.
  for (std::string bad : {
           "{\"target_id\":\"api\",\"configuration_sha256\":\"" + digest_a + "\",\"service_spec\":{}}",
           "{\"target_id\":\"web-prod\",\"configuration_sha256\":\"" + digest_a.substr(1) + "\",\"service_spec\":{}}",
           "{\"target_id\":\"web-prod\",\"configuration_sha256\":\"" + digest_a + "\"}",
           "{\"target_id\":5,\"configuration_sha256\":\"" + digest_a + "\",\"service_spec\":{}}",
       }) {
    runner->reply = bad;
    EXPECT_EQ(message(client.Configuration({}, host, "web-prod")), "host returned invalid configuration state") << bad;
  }
}

TEST_F(ClientTest, StageSendsTheFramedDocument) {
  std::string doc = "{\"document\":{},\"configuration_sha256\":\"" + digest_a + "\"}\n";
  runner->reply = std::string("{\"staged\":true}");
  auto r = client.StageConfiguration({}, later, host, "web-prod", doc);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "{\"staged\":true}");
  const auto& call = runner->calls.back();
  EXPECT_EQ(call.target, "vost-deploy@127.0.0.1");
  EXPECT_EQ(call.words, (std::vector<std::string>{"vost-config-v1", "stage", "web-prod"}));
  EXPECT_EQ(call.input, Frame(doc));
  // The first four bytes are three zero bytes and then the document's length. That is how a
  // four-byte length prefix looks for a document shorter than 256 bytes.
  EXPECT_EQ(call.input.substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(doc.size()));

  runner->reply = std::string("");
  EXPECT_EQ(message(client.StageConfiguration({}, later, host, "web-prod", doc)),
            "configuration controller returned invalid JSON");
  // An empty document, unparsable text, or over 1024 * 1024 bytes of spaces is refused before any
  // call.
  for (std::string bad : {std::string(""), std::string("{"), std::string(1024 * 1024 + 1, ' ')})
    EXPECT_EQ(message(client.StageConfiguration({}, later, host, "web-prod", bad)), "configuration revision is invalid");
  EXPECT_EQ(message(client.StageConfiguration({}, later, host, "Web", doc)), "configuration revision is invalid");
}

TEST_F(ClientTest, RollbackUsesTheDeployEndpoint) {
  ASSERT_TRUE(client.Rollback({}, later, host, "web-prod"));
  EXPECT_EQ(runner->calls.back().target, "vost-deploy@127.0.0.1");
  EXPECT_EQ(runner->calls.back().words, (std::vector<std::string>{"vost-control-v1", "rollback-target", "web-prod"}));
  EXPECT_EQ(message(client.Rollback({}, later, host, "-x")), "target ID is invalid");
  runner->reply = std::string("ok");
  // Even a rollback must answer with JSON.
  EXPECT_EQ(message(client.Rollback({}, later, host, "web-prod")), "controller returned invalid JSON");
}

TEST_F(ClientTest, ActivateStreamsHeaderThenArtifact) {
  std::string data = "artifact bytes\n";
  std::string path = artifact(data);
  std::string digest = crypto::sha256_hex(data);
  std::string config(64, 'c');
  for (bool forward_only : {false, true}) {
    auto r = client.Activate({}, later, host, "web-prod", "web", path, digest, config, forward_only);
    ASSERT_TRUE(r) << r.error().message;
    const auto& call = runner->calls.back();
    EXPECT_EQ(call.target, "vost-deploy@127.0.0.1");
    EXPECT_EQ(call.words, std::vector<std::string>{"vost-receive-v1"});
    // size 15 is the length of "artifact bytes\n". approved_sha256 repeats the digest passed in,
    // and approve_forward_only appears only when it was asked for.
    std::string header = "{\"protocol\":\"vost-receive-v1\",\"target_id\":\"web-prod\",\"service\":\"web\","
                         "\"artifact_name\":\"web-1.2.3.tar.gz\",\"size\":15,\"sha256\":\"" +
                         digest + "\",\"approved_sha256\":\"" + digest + "\",\"configuration_sha256\":\"" + config +
                         "\",\"activate\":true" + (forward_only ? ",\"approve_forward_only\":true" : "") + "}";
    // Only the header is framed; the artifact bytes follow it raw.
    EXPECT_EQ(call.input, Frame(header) + data);
  }
  runner->reply = std::string("");
  EXPECT_EQ(message(client.Activate({}, later, host, "web-prod", "web", path, digest, config, false)),
            "receiver returned invalid JSON");
}

TEST_F(ClientTest, ActivateRefusesBeforeSending) {
  std::string data = "artifact bytes\n";
  std::string path = artifact(data);
  std::string digest = crypto::sha256_hex(data);
  std::string config(64, 'c');
  write(dir + "/empty", "", 0644);
  fs::create_symlink(path, dir + "/link");
  fs::create_directory(dir + "/folder");
  write(dir + "/-dash", data, 0644);
  {
    std::ofstream big(dir + "/big");
  }
  // One byte past 536870912, the same size that CheckReceiveHeader refuses below.
  fs::resize_file(dir + "/big", 536870912 + 1);  // sparse

  // The cases cover an empty or dot path, the identity (an uppercase target, a short service, an
  // uppercase digest, a 63-digit configuration), an unclean path, a leading dash, each kind of
  // unusable file, and a digest other than the file's.
  struct Case {
    std::string path, target, service, digest, config, want;
  } cases[] = {
      {"", "web-prod", "web", digest, config, "candidate artifact is invalid"},
      {dir + "/.", "web-prod", "web", digest, config, "candidate artifact is invalid"},
      {path, "Web", "web", digest, config, "candidate identity is invalid"},
      {path, "web-prod", "w", digest, config, "candidate identity is invalid"},
      {path, "web-prod", "web", std::string(64, 'A'), config, "candidate identity is invalid"},
      {path, "web-prod", "web", digest, config.substr(1), "candidate identity is invalid"},
      {"web-1.2.3.tar.gz", "web-prod", "web", digest, config, "artifact path must be clean and absolute"},
      {dir + "//web-1.2.3.tar.gz", "web-prod", "web", digest, config, "artifact path must be clean and absolute"},
      {dir + "/-dash", "web-prod", "web", digest, config, "artifact name is invalid"},
      {dir + "/empty", "web-prod", "web", digest, config, "artifact must be a bounded regular non-symlink file"},
      {dir + "/link", "web-prod", "web", digest, config, "artifact must be a bounded regular non-symlink file"},
      {dir + "/folder", "web-prod", "web", digest, config, "artifact must be a bounded regular non-symlink file"},
      {dir + "/absent", "web-prod", "web", digest, config, "artifact must be a bounded regular non-symlink file"},
      {dir + "/big", "web-prod", "web", digest, config, "artifact must be a bounded regular non-symlink file"},
      {path, "web-prod", "web", std::string(64, 'b'), config, "artifact digest was not explicitly approved"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(client.Activate({}, later, host, c.target, c.service, c.path, c.digest, c.config, false)), c.want)
        << c.path << " " << c.target << " " << c.service;
  // No refusal reached the runner.
  EXPECT_TRUE(runner->calls.empty());
}

TEST_F(ClientTest, ReadsAreBoundedChangesEndAtTheCallersDeadline) {
  using namespace std::chrono_literals;
  client.ReadTimeout = 250ms;
  runner->reply = std::string(R"({"consistent":true,"disposition":"settled","state":{}})");
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Observe({}, host, "web-prod"));
  runner->reply = "{\"target_id\":\"web-prod\",\"configuration_sha256\":\"" + digest_a + "\",\"service_spec\":{}}";
  ASSERT_TRUE(client.Configuration({}, host, "web-prod"));
  for (const auto& call : runner->calls) {
    // A read's deadline falls between the start time plus ReadTimeout and the current time plus
    // ReadTimeout.
    EXPECT_GE(call.deadline, before + 250ms) << call.words[1];
    EXPECT_LE(call.deadline, std::chrono::steady_clock::now() + 250ms) << call.words[1];
  }
  runner->reply = std::string("{}");
  ASSERT_TRUE(client.Rollback({}, later, host, "web-prod"));
  ASSERT_TRUE(client.StageConfiguration({}, later, host, "web-prod", "{}"));
  std::string path = artifact("bytes");
  ASSERT_TRUE(client.Activate({}, later, host, "web-prod", "web", path, crypto::sha256_hex("bytes"), digest_a, false));
  // Starting at 2 skips the two reads; each change carries the caller's deadline exactly.
  for (std::size_t i = 2; i < runner->calls.size(); ++i) EXPECT_EQ(runner->calls[i].deadline, later);
}

TEST(RequireSettled, NamesWhatIsWrong) {
  Snapshot s;
  s.Consistent = true;
  s.Disposition = "settled";
  EXPECT_TRUE(RequireSettled(s));
  // The message quotes the disposition and escapes the quotes, the newline and the control byte.
  s.Disposition = "reconciling \"now\"\n\x01";
  EXPECT_EQ(RequireSettled(s).error().message,
            "managed host is not settled: consistent=true disposition=\"reconciling \\\"now\\\"\\n\\x01\"");
  s.Consistent = false;
  s.Disposition = "settled";
  EXPECT_EQ(RequireSettled(s).error().message, "managed host is not settled: consistent=false disposition=\"settled\"");
}

TEST(ReceiveHeader, Checks) {
  // protocol and activate keep their defaults, which the check accepts.
  ReceiveHeader h;
  h.target_id = "web-prod";
  h.service = "web";
  h.artifact_name = "web.tar.gz";
  h.size = 1;
  h.sha256 = h.approved_sha256 = std::string(64, 'a');
  h.configuration_sha256 = std::string(64, 'c');
  ASSERT_TRUE(CheckReceiveHeader(h));
  // Each breaker changes one field of the valid header, and every one is reported with the same
  // message.
  std::vector<std::function<void(ReceiveHeader&)>> breakers = {
      [](auto& x) { x.protocol = "vost-receive-v2"; },    [](auto& x) { x.size = 0; },
      [](auto& x) { x.size = 536870913; },                [](auto& x) { x.approved_sha256 = std::string(64, 'b'); },
      [](auto& x) { x.activate = false; },                [](auto& x) { x.artifact_name = ".hidden"; },
      [](auto& x) { x.configuration_sha256 = "c"; },
  };
  for (auto& b : breakers) {
    // A copy, so each breaker starts from the valid header.
    auto x = h;
    b(x);
    EXPECT_EQ(message(CheckReceiveHeader(x)), "receive header is invalid");
  }
}

}  // namespace
}  // namespace vost::host
