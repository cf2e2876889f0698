#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "platform/ssh/endpoint.hpp"

namespace vost::sshclient {
namespace {

namespace fs = std::filesystem;

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vost-endpoint-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write("known_hosts", "[127.0.0.1]:2222 ssh-ed25519 AAAA\n", 0644);
    write("id", "key", 0600);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& data, mode_t mode) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << data;
    ::chmod(p.c_str(), mode);
    return p;
  }
  Endpoint endpoint() const { return {"vost-observe@127.0.0.1", 2222, dir + "/known_hosts", dir + "/id"}; }

  std::string dir;
};

TEST(EndpointPatterns, TargetsAndCommandWords) {
  EXPECT_TRUE(is_endpoint_target("vost-observe@host.example"));
  EXPECT_TRUE(is_endpoint_target("a_b.c@10.0.0.1"));
  for (auto bad : {"", "host", "a@b@c", "@host", "user@", "-u@host", "u@-host", "u@ho_st", "u@host;x", "u @host"})
    EXPECT_FALSE(is_endpoint_target(bad)) << bad;

  EXPECT_TRUE(is_command_word("vost-observe-v1"));
  EXPECT_TRUE(is_command_word(std::string(128, 'a')));
  for (auto bad : {"", "-flag", "a b", "a;b", "a_b", "$x", ".hidden"}) EXPECT_FALSE(is_command_word(bad)) << bad;
  EXPECT_FALSE(is_command_word(std::string(129, 'a')));
}

TEST_F(EndpointTest, TargetAndPort) {
  ASSERT_TRUE(check_endpoint(endpoint()));
  EXPECT_EQ(check_endpoint(endpoint())->user, "vost-observe");
  EXPECT_EQ(check_endpoint(endpoint())->host, "127.0.0.1");
  for (std::int64_t port : {0, 65536, -1}) {
    auto e = endpoint();
    e.port = port;
    EXPECT_EQ(check_endpoint(e).error().message, "SSH endpoint is invalid") << port;
  }
  for (auto target : {"127.0.0.1", "a@b@127.0.0.1"}) {
    auto e = endpoint();
    e.target = target;
    EXPECT_EQ(check_endpoint(e).error().message, "SSH endpoint is invalid") << target;
  }
}

TEST_F(EndpointTest, ClientFiles) {
  struct Case {
    const char* what;
    std::function<void(Endpoint&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {"identity readable by group", [&](Endpoint&) { ::chmod((dir + "/id").c_str(), 0640); },
       "identity file: must not be accessible by group or others"},
      {"identity path not clean", [&](Endpoint& e) { e.identity = dir + "/./id"; },
       "identity file: path must be clean and absolute"},
      {"identity path relative", [&](Endpoint& e) { e.identity = "id"; },
       "identity file: path must be clean and absolute"},
      {"identity missing", [&](Endpoint& e) { e.identity = dir + "/absent"; },
       "identity file: lstat DIR/absent: No such file or directory"},
      {"identity is a symlink",
       [&](Endpoint& e) {
         fs::create_symlink(dir + "/id", dir + "/link");
         e.identity = dir + "/link";
       },
       "identity file: must be a regular non-writable-by-others file"},
      {"identity too large", [&](Endpoint&) { write("id", std::string(64 * 1024 + 1, 'k'), 0600); },
       "identity file: file exceeds its bounded size"},
      {"known hosts group-writable", [&](Endpoint&) { ::chmod((dir + "/known_hosts").c_str(), 0664); },
       "known-hosts file: must be a regular non-writable-by-others file"},
      {"known hosts in a group-writable directory",
       [&](Endpoint& e) {
         fs::create_directory(dir + "/shared");
         ::chmod((dir + "/shared").c_str(), 0775);
         e.known_hosts = write("shared/known_hosts", "", 0644);
       },
       "known-hosts file: parent must be a real directory not writable by group or others"},
      {"known hosts too large", [&](Endpoint&) { write("known_hosts", std::string(1024 * 1024 + 1, '#'), 0644); },
       "known-hosts file: file exceeds its bounded size"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    auto e = endpoint();
    c.change(e);
    auto r = check_endpoint(e);
    ASSERT_FALSE(r) << c.what;
    std::string want = c.message;
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
    EXPECT_EQ(r.error().message, want) << c.what;
  }
  TearDown();
  SetUp();
  // A public known-hosts file may be readable by everyone; a 0400 identity is fine too.
  ::chmod((dir + "/id").c_str(), 0400);
  EXPECT_TRUE(check_endpoint(endpoint()));
}

}  // namespace
}  // namespace vost::sshclient
