#pragma once
// The console binary serving on a loopback port beside a simulated forge: one package source
// "shop" (demo/shop, webhook secret, trusted sender alice), one approved build profile, the
// agent simulator as the local agent. Pushes go through tools/forge-sim/push (the payload
// from the simulator, the signature from "openssl dgst -sha256 -hmac", the POST from curl).
//
//   ForgeConsole world;
//   if (!world.start(why)) GTEST_SKIP() << why;
//   auto c = world.sim->commit("demo", "shop", {{".vost/project.json", world.contract()}});
//   auto answer = world.push(c);            // {202, {"accepted":true,...}}
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "cmd/installation.hpp"
#include "forge/forge_sim.hpp"
#include "platform/crypto.hpp"

namespace vost::testing {

class ForgeConsole {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };

  ~ForgeConsole() { stop(); }

  // False, with the reason, when a tool is missing or something did not start.
  bool start(std::string& why, const std::string& profile = R"({"worker_labels":["linux"]})") {
    if (::access("/usr/bin/curl", X_OK) != 0) {
      why = "/usr/bin/curl is not installed (run scripts/setup)";
      return false;
    }
    sim = ForgeSim::start(why);
    if (!sim) return false;
    profile_sha = crypto::sha256_hex(profile);
    for (const char* d : {"db", "candidates", "onboarding", "secrets"}) ::mkdir(dir.file(d).c_str(), 0700);
    secret = dir.write("secrets/webhook", "w3bhook-secret\n");
    wrong_secret = dir.write("secrets/wrong", "not-the-secret\n");
    namespace bj = boost::json;
    bj::object ssh{{"target", "vost-observe@127.0.0.1"}, {"port", 22}, {"known_hosts", "/k"}, {"identity", "/i"}};
    bj::object dssh = ssh;
    dssh["target"] = "vost-deploy@127.0.0.1";
    bj::object inv{
        {"schema_version", 2},
        {"package_sources", bj::array{bj::object{{"id", "shop"},
                                                 {"base_url", sim->base_url()},
                                                 {"token_file", "/unused"},
                                                 {"forge_token_file", sim->token_file()},
                                                 {"owner", "demo"},
                                                 {"repository", "shop"},
                                                 {"webhook_secret_file", secret},
                                                 {"trusted_senders", bj::array{"alice"}}}}},
        {"build_profiles", bj::array{bj::object{
                               {"id", "default"}, {"path", dir.write("profile.json", profile)}, {"sha256", profile_sha}}}},
        {"configuration_policies",
         bj::array{bj::object{{"id", "api"}, {"environment", bj::array{}}, {"secret_references", bj::array{}}}}},
        {"hosts", bj::array{bj::object{{"id", "web-1"}, {"name", "Web"}, {"observe", ssh}, {"deploy", dssh}}}},
        {"targets", bj::array{bj::object{{"id", "shop"}, {"host_id", "web-1"}, {"service", "api"},
                                         {"environment", "staging"}, {"package_source_id", "shop"},
                                         {"activation_policy", "trusted_ci"}, {"package", "api"},
                                         {"artifact_pattern", "api-{version}.tgz"}, {"manifest_name", "m.json"},
                                         {"configuration_policy", "api"}}}}};
    bj::object cfg{{"schema_version", 2},
                   {"listen", "127.0.0.1:" + std::to_string(port)},
                   {"listen_scope", "loopback"},
                   {"origin", "https://console.test"},
                   {"rp_id", "console.test"},
                   {"database", dir.file("db/console.db")},
                   {"candidate_root", dir.file("candidates")},
                   {"onboarding_root", dir.file("onboarding")},
                   {"vost_binary", kAgentSimBinary},
                   {"inventory", dir.write("inventory.json", bj::serialize(inv))},
                   {"session_cookie", "__Host-vost_session"}};
    config = dir.write("server.json", bj::serialize(cfg));
    console = std::make_unique<Child>(kBinary, std::vector<std::string>{"server", "-config", config},
                                      std::map<std::string, std::optional<std::string>>{
                                          {"SSL_CERT_FILE", sim->ca_file()},
                                          {"SSL_CERT_DIR", std::nullopt},
                                          {"VOST_CONSOLE_LISTEN", std::nullopt}});
    for (int i = 0; i < 500 && !port_answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!port_answers(port)) {
      why = "console did not start";
      return false;
    }
    return true;
  }

  void stop() {
    if (!console) return;
    console->signal(SIGTERM);
    console->wait();
    console.reset();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A project contract selecting the approved profile, built on the given branches.
  std::string contract(const std::string& branches = R"(["main"])") const {
    return R"({"project":"shop","profile":{"id":"default","sha256":")" + profile_sha +
           R"("},"artifact":{"name":"shop"},"triggers":{"branches":)" + branches + "}}";
  }

  // A signed push as the forge sends it; the answer's status and body.
  Answer push(const std::string& after, const std::string& ref = "refs/heads/main", const std::string& sender = "alice",
              std::string secret_file = {}) {
    if (secret_file.empty()) secret_file = secret;
    auto r = run("/bin/bash", {kForgeTools + "/push", "-url", url(), "-source", "shop", "-secret-file", secret_file,
                               "-owner", "demo", "-repo", "shop", "-sender", sender, "-after", after, "-ref", ref,
                               "-sim", kForgeSim});
    // The body, then a line with the status; a refused delivery fails the command.
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    auto nl = out.rfind('\n');
    std::string body = out.substr(0, nl);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    const int status = std::atoi(out.substr(nl + 1).c_str());
    EXPECT_EQ(r.status, status >= 200 && status < 300 ? 0 : 1) << r.err;
    return {status, body};
  }

  TempDir dir;
  int port = free_loopback_port();
  std::string config, secret, wrong_secret, profile_sha;
  std::unique_ptr<ForgeSim> sim;
  std::unique_ptr<Child> console;
};

}  // namespace vost::testing
