// "admin bootstrap" and "admin recover" through the built binary, as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "cmd/installation.hpp"
#include "platform/files.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace bj = boost::json;
using vost::testing::run;
using vost::testing::kBinary;
using vost::testing::TempDir;

namespace {

// The admin commands never apply the listen override, even an invalid one.
const std::map<std::string, std::optional<std::string>> kBadListen{{"VOST_CONSOLE_LISTEN", "not an address"}};

// The shared installation, with the admin commands run against it.
struct Installation : vost::testing::Installation {
  // The username also forms the email; kBadListen is passed so that the command must ignore the
  // listen variable.
  vost::testing::Exit bootstrap(const std::string& out, const std::string& username = "operator") const {
    return run(kBinary,
               {"admin", "bootstrap", "-config", config, "-username", username, "-email", username + "@console.test",
                "-display-name", "Launch Operator", "-out", out},
               kBadListen);
  }
  vost::testing::Exit recover(const std::string& out) const {
    return run(kBinary,
               {"admin", "recover", "-config", config, "-username", "OPERATOR", "-reason", "lost both keys", "-out", out},
               kBadListen);
  }
  // Rows of a query's single integer column.
  std::int64_t count(const std::string& sql) const {
    auto c = vost::sqlite::Connection::open(dir.file("db/console.db")).value();
    std::int64_t n = -1;
    // n stays -1 if the query gives no row, which fails any count comparison.
    EXPECT_TRUE(c->first(sql, {}, [&](const vost::sqlite::Row& r) { n = r.integer(0); }));
    return n;
  }
};

// A missing or unreadable file reads as "<missing>", so comparisons fail instead of throwing.
std::string read(const std::string& path) { return vost::files::read_bounded(path, 4096).value_or("<missing>"); }

class AdminCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the admin commands run as root only";
  }
};

TEST_F(AdminCommands, BootstrapThenRecover) {
  Installation inst;
  std::string out = inst.secrets + "/operator-token";
  auto boot = inst.bootstrap(out);
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_EQ(boot.out, R"({"created":true,"expires_in_seconds":900,"token_file":")" + out + R"(","username":"operator"})"
                          "\n");
  EXPECT_EQ(boot.err, "");
  std::string token = read(out);
  // The token line is 44 bytes, its newline included, and the token itself must not appear on
  // stdout.
  ASSERT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '\n');
  token.pop_back();
  EXPECT_EQ(boot.out.find(token), std::string::npos);
  EXPECT_EQ(vost::files::examine(out)->perm, 0600u);
  EXPECT_EQ(inst.count("SELECT count(*) FROM qwf_passkey_enrollment_tokens"), 1);

  // A database with one user, of any status, refuses a second bootstrap and stays as it was.
  ASSERT_EQ(inst.count("SELECT count(*) FROM qwf_users"), 1);
  auto c = vost::sqlite::Connection::open(inst.dir.file("db/console.db")).value();
  // The only user is suspended, to show that any user, not only an active one, blocks a second
  // bootstrap.
  ASSERT_TRUE(c->run("UPDATE qwf_users SET status = 'suspended'"));
  auto again = inst.bootstrap(inst.secrets + "/second", "second");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vost-console: bootstrap requires an empty operator database\n");
  EXPECT_EQ(inst.count("SELECT count(*) FROM qwf_users"), 1);
  EXPECT_FALSE(vost::files::examine(inst.secrets + "/second"));
  ASSERT_TRUE(c->run("UPDATE qwf_users SET status = 'active'"));

  // An existing file is never overwritten, and the account is left alone.
  auto taken = inst.recover(out);
  EXPECT_EQ(taken.status, 1);
  // The recovery fails on the existing file before it touches the account: no recovery audit event
  // is written.
  EXPECT_EQ(taken.err, "vost-console: open " + out + ": File exists\n");
  EXPECT_EQ(read(out), token + "\n");
  EXPECT_EQ(inst.count("SELECT count(*) FROM qwf_audit_events WHERE action = 'auth.passkey.recovery'"), 0);

  std::string fresh = inst.secrets + "/recovered-token";
  auto rec = inst.recover(fresh);
  ASSERT_EQ(rec.status, 0) << rec.err;
  EXPECT_EQ(rec.out, R"({"expires_in_seconds":900,"recovered":true,"token_file":")" + fresh +
                         R"(","username":"operator"})"
                         "\n");
  // A fresh token replaces the old one; the count of enrollment tokens stays at one.
  EXPECT_NE(read(fresh), token + "\n");
  EXPECT_EQ(read(fresh).size(), 44u);
  EXPECT_EQ(inst.count("SELECT count(*) FROM qwf_passkey_enrollment_tokens"), 1);
}

TEST_F(AdminCommands, UnusableOutPathChangesNothing) {
  Installation inst;
  ::mkdir(inst.dir.file("open").c_str(), 0755);
  ::symlink(inst.secrets.c_str(), inst.dir.file("link").c_str());
  const std::string parent = "vost-console: secret output parent must be a private real directory\n";
  const std::string clean = "vost-console: secret output must be a clean absolute path\n";
  struct {
    std::string out, want;
  } cases[] = {
      {inst.dir.file("open/token"), parent},
      {inst.dir.file("link/token"), parent},
      {inst.dir.file("missing/token"), parent},
      {"", clean},
      {"relative/token", clean},
      {inst.secrets + "/../secrets/token", clean},
  };
  // Each unusable path fails with nothing on stdout; the user count of 0 after the loop shows that
  // no account was created.
  for (const auto& c : cases) {
    auto r = inst.bootstrap(c.out);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.err, c.want) << c.out;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(inst.count("SELECT count(*) FROM qwf_users"), 0);
  // The secrets directory itself is a usable parent, so the same installation still bootstraps.
  EXPECT_EQ(inst.bootstrap(inst.secrets + "/token").status, 0);
}

TEST_F(AdminCommands, ArgumentsAndServiceErrors) {
  Installation inst;
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"admin", "bootstrap", "-config", inst.config, "stray"}, "bootstrap accepts no positional arguments"},
      {{"admin", "recover", "-config", inst.config, "stray"}, "recover accepts no positional arguments"},
      {{"admin", "bootstrap", "-config", inst.config, "-username", "op", "-email", "op@x", "-display-name", "Op",
        "-out", inst.secrets + "/t"},
       "authwebauthn: invalid user"},
      {{"admin", "recover", "-config", inst.config, "-username", "nobody", "-reason", "why", "-out",
        inst.secrets + "/t"},
       "auth: user not found"},
      {{"admin", "recover", "-config", inst.config, "-username", "nobody", "-out", inst.secrets + "/t"},
       "authwebauthn: recovery identifier and bounded reason are required"},
  };
  for (const auto& c : cases) {
    // Each library error comes out on stderr prefixed with "vost-console: ", and the exit status
    // is 1.
    auto r = run(kBinary, c.args, kBadListen);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(r.err, "vost-console: " + c.want + "\n");
  }
  // None of the failing commands created their output file.
  EXPECT_FALSE(vost::files::examine(inst.secrets + "/t"));
}

}  // namespace
