#pragma once
// A private installation for commands run through the built binary: configuration,
// inventory, a private database folder, a private folder for secret files, an onboarding
// root and the local agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/paths.hpp"

namespace vost::testing {

inline const std::string kBinary = VOST_BINARY_DIR + "/src/cmd/vost-console";
// Onboarding hands this build to new hosts and asks it for its version.
inline const std::string kAgentSimBinary = VOST_BINARY_DIR + "/tools/agent-sim/vost-agent-sim";

struct Installation {
  TempDir dir;
  int port = free_loopback_port();
  std::string config;
  std::string secrets = dir.file("secrets");

  Installation() {
    ::mkdir(dir.file("db").c_str(), 0700);
    ::mkdir(secrets.c_str(), 0700);
    ::mkdir(dir.file("onboarding").c_str(), 0700);
    ::chmod(dir.file("onboarding").c_str(), 0700);
    // A copy of the real agent simulator: onboarding refuses a missing or writable agent.
    std::filesystem::copy_file(kAgentSimBinary, dir.file("vost"));
    ::chmod(dir.file("vost").c_str(), 0700);
    boost::json::object ssh{{"target", "vost-observe@127.0.0.1"}, {"port", 22}, {"known_hosts", "/k"}, {"identity", "/i"}};
    boost::json::object dssh = ssh;
    dssh["target"] = "vost-deploy@127.0.0.1";
    boost::json::object inv{
        {"schema_version", 2},
        {"package_sources", boost::json::array{boost::json::object{{"id", "shop"}, {"base_url", "https://f.example"},
                                                 {"token_file", "/t"}, {"owner", "o"}, {"repository", "r"}}}},
        {"configuration_policies", boost::json::array{boost::json::object{{"id", "api"}, {"environment", boost::json::array{}},
                                                        {"secret_references", boost::json::array{}}}}},
        {"hosts", boost::json::array{boost::json::object{{"id", "web-1"}, {"name", "Web"}, {"observe", ssh}, {"deploy", dssh}}}},
        {"targets", boost::json::array{boost::json::object{{"id", "shop"}, {"host_id", "web-1"}, {"service", "api"},
                                         {"environment", "staging"}, {"package_source_id", "shop"},
                                         {"activation_policy", "trusted_ci"}, {"package", "api"},
                                         {"artifact_pattern", "api-{version}.tgz"}, {"manifest_name", "m.json"},
                                         {"configuration_policy", "api"}}}}};
    boost::json::object cfg{{"schema_version", 2},
                   {"listen", "127.0.0.1:" + std::to_string(port)},
                   {"listen_scope", "loopback"},
                   {"origin", "https://console.test"},
                   {"rp_id", "console.test"},
                   {"database", dir.file("db/console.db")},
                   {"candidate_root", dir.file("candidates")},
                   {"onboarding_root", dir.file("onboarding")},
                   {"vost_binary", dir.file("vost")},
                   {"inventory", dir.write("inventory.json", boost::json::serialize(inv))},
                   {"session_cookie", "__Host-vost_session"}};
    config = dir.write("server.json", boost::json::serialize(cfg));
  }
  std::vector<std::string> server_args() const { return {"server", "-config", config}; }
};

// An installation for admin commands, which run as root only.
class AdminCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the admin commands run as root only";
  }
  // "admin" and args through the binary, with "-config" after the first `words` arguments
  // (the sub-command's words) when there are that many.
  Exit admin(std::vector<std::string> args, std::size_t words) const {
    if (args.size() >= words) args.insert(args.begin() + static_cast<long>(words), {"-config", inst.config});
    args.insert(args.begin(), "admin");
    return run(kBinary, args);
  }
  // Failed with message as its last error line, printing nothing.
  static void expectRefused(const Exit& r, const std::string& message) {
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err.substr(std::min(r.err.size(), r.err.rfind("vost-console: "))), "vost-console: " + message + "\n");
  }

  Installation inst;
};

}  // namespace vost::testing
