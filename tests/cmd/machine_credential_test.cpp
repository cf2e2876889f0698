// "admin machine-credential" through the built binary, as root: the token reaches only its
// private file, and a credential whose token could not be written is revoked at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "cmd/installation.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/process.hpp"

namespace {

namespace bj = boost::json;
using vost::testing::kBinary;
using vost::testing::run;

// Each case runs the built binary as root with the installation's configuration, then reads the
// console database directly once the command has exited.
class MachineCredentialCommand : public vost::testing::AdminCommandTest {
 protected:
  // Puts "machine-credential" before the caller's words and places "-config" after the first two
  // words. So {"create", "-name", "ci"} runs as admin machine-credential create -config <config>
  // -name ci. With {} there is only one word, so no "-config" is added and the binary sees the
  // bare command.
  vost::testing::Exit admin(std::vector<std::string> args) const {
    args.insert(args.begin(), "machine-credential");
    return AdminCommandTest::admin(args, 2);
  }
  // Opens a fresh connection for each query and keeps the first column of the first row as text.
  // If no row comes back the result stays empty, and a failed query also fails the test.
  std::string query(const std::string& sql) const {
    auto c = vost::sqlite::Connection::open(inst.dir.file("db/console.db")).value();
    std::string out;
    EXPECT_TRUE(c->first(sql, {}, [&](const vost::sqlite::Row& r) { out = r.text(0); }));
    return out;
  }
};

TEST_F(MachineCredentialCommand, CreateListRevoke) {
  const std::string out = inst.secrets + "/ci.token";
  auto made = admin({"create", "-name", "ci", "-lifetime", "2h", "-out", out, "-scope", "services:read", "-scope",
                     "operations:activate_nonproduction", "-target", "shop"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto line = bj::parse(made.out).as_object();
  std::vector<std::string> keys;
  for (const auto& m : line) keys.push_back(m.key());
  // Boost.JSON keeps members in the order they were parsed, so this checks both which keys the
  // command printed and the order it printed them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "credential_file", "expires_at", "id", "name", "scopes",
                                            "target_grants"}));
  const std::string id(line.at("id").as_string());
  EXPECT_EQ(bj::serialize(line.at("scopes")), R"(["operations:activate_nonproduction","services:read"])");
  EXPECT_EQ(line.at("credential_file").as_string(), out);

  // The file holds the token and a line feed, privately; the store holds only its digest.
  auto info = vost::files::examine(out).value();
  EXPECT_EQ(info.perm, 0600u);
  auto token = vost::files::read_bounded(out, 4096).value();
  // The file holds 75 characters of token plus the line feed. The prefix check ties the token to
  // the id printed on stdout.
  ASSERT_EQ(token.size(), 76u);
  EXPECT_TRUE(token.starts_with("vmcred_" + id + "."));
  // The printed line must not carry the token itself, only the path of the file that holds it.
  EXPECT_EQ(made.out.find(token.substr(0, 75)), std::string::npos);
  std::string digest = vost::crypto::sha256_hex(token.substr(0, 75));
  // SQLite's hex() gives upper-case digits, so the expected digest is raised to upper case before
  // comparing.
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(query("SELECT hex(token_digest) FROM vc_machine_credentials"), digest);

  auto listed = admin({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto credentials = bj::parse(listed.out).at("credentials").as_array();
  ASSERT_EQ(credentials.size(), 1u);
  // A credential that was never used and never revoked lists both times as this zero timestamp.
  // Revocation is therefore checked below as a change away from it.
  EXPECT_EQ(credentials[0].at("last_used_at").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(credentials[0].at("revoked_at").as_string(), "0001-01-01T00:00:00Z");

  auto revoked = admin({"revoke", "-id", id, "-reason", "rotated by CI"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "{\"id\":\"" + id + "\",\"revoked\":true}\n");
  auto after = bj::parse(admin({"list"}).out).at("credentials").as_array();
  EXPECT_NE(after[0].at("revoked_at").as_string(), "0001-01-01T00:00:00Z");
  // Commands run through this binary are audited under the local root actor.
  EXPECT_EQ(query("SELECT actor_id FROM vc_audit_events WHERE action = 'machine_credential.revoke'"), "root-local");
}

// An out path that cannot take the token is refused before the credential exists, so the
// name stays free for the corrected command.
TEST_F(MachineCredentialCommand, AnUnusableOutPathUsesUpNothing) {
  const std::string open_dir = inst.dir.file("public");
  ::mkdir(open_dir.c_str(), 0755);
  const std::string taken = inst.secrets + "/taken.token";
  ASSERT_TRUE(vost::files::write_exclusive(taken, "x\n", 0600));
  struct Case {
    std::string out, err;
  } cases[] = {
      {open_dir + "/ci.token", "secret output parent must be a private real directory"},
      {"ci.token", "secret output must be a clean absolute path"},
      {taken, "open " + taken + ": File exists"},
  };
  // Every case reuses the name "ci". The zero count and the final successful create show that none
  // of these refusals reserved it.
  for (const auto& c : cases)
    expectRefused(admin({"create", "-name", "ci", "-out", c.out, "-scope", "services:read"}), c.err);
  EXPECT_EQ(query("SELECT count(*) FROM vc_machine_credentials"), "0");
  auto made = admin({"create", "-name", "ci", "-out", inst.secrets + "/ci.token", "-scope", "services:read"});
  EXPECT_EQ(made.status, 0) << made.err;
}

// All cases share one out path, so the final check shows that no refusal wrote the token file.
TEST_F(MachineCredentialCommand, Refusals) {
  const std::string out = inst.secrets + "/ci.token";
  // With no words the argument list has only "machine-credential", so admin adds no "-config" and
  // the usage line comes back. "rotate" does get "-config" but is still refused with the usage
  // line.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage: vost-console admin machine-credential <create|list|revoke> [options]"},
      {{"rotate"}, "usage: vost-console admin machine-credential <create|list|revoke> [options]"},
      {{"create", "-name", "ci", "-out", out, "-scope", "services:read", "-lifetime", "2161h"},
       "machine credential lifetime is invalid"},
      {{"create", "-name", "ci runner", "-out", out, "-scope", "services:read"}, "machine credential identity is invalid"},
      {{"create", "-name", "ci", "-out", out, "-scope", "operations:activate_nonproduction"},
       "activation scope requires a target grant"},
      {{"create", "-name", "ci", "-out", out, "stray"}, "invalid machine credential create arguments"},
      {{"list", "stray"}, "invalid machine credential list arguments"},
      {{"revoke", "-id", "x", "-reason", "no"}, "machine credential revocation is invalid"},
  };
  for (const auto& c : cases) expectRefused(admin(c.args), c.err);
  EXPECT_FALSE(vost::files::examine(out));
}

TEST_F(MachineCredentialCommand, ANameInUseIsRefusedAndWritesNoToken) {
  ASSERT_EQ(admin({"create", "-name", "ci", "-out", inst.secrets + "/first.token", "-scope", "services:read"}).status, 0);
  const std::string second = inst.secrets + "/second.token";
  // The store refuses the second use of the name, and the check below shows the second out path
  // was never written.
  expectRefused(admin({"create", "-name", "ci", "-out", second, "-scope", "services:read"}),
                "console store: machine credential name is already in use");
  EXPECT_FALSE(vost::files::examine(second));
  // Only the first command's credential row and its single create audit event remain.
  EXPECT_EQ(query("SELECT count(*) FROM vc_machine_credentials"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM vc_audit_events WHERE action = 'machine_credential.create'"), "1");
}

}  // namespace
