// "admin worker-enrollment" and "admin worker list|revoke" through the built binary, as root:
// the enrollment token reaches only its private file and registers a worker once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cmd/installation.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"
#include "workers/workers.hpp"

namespace {

namespace bj = boost::json;

// Wraps the shared admin runner so that each test passes only the command's arguments.
class WorkerCommand : public vost::testing::AdminCommandTest {
 protected:
  // Passes 2 when the arguments start with "worker" and 1 otherwise. The emptiness check keeps an
  // empty list from indexing args[0].
  vost::testing::Exit admin(std::vector<std::string> args) const {
    return AdminCommandTest::admin(args, !args.empty() && args[0] == "worker" ? 2 : 1);
  }
};

TEST_F(WorkerCommand, EnrollListRevoke) {
  // With no workers enrolled, list prints null rather than an empty array.
  auto empty = admin({"worker", "list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"workers\":null}\n");

  const std::string out = inst.secrets + "/builder.token";
  auto made = admin({"worker-enrollment", "-name", "builder-1", "-out", out, "-label", "x86_64", "-label", "linux"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto line = bj::parse(made.out).as_object();
  std::vector<std::string> keys;
  for (const auto& m : line) keys.emplace_back(m.key());
  // The printed keys come out in sorted order, and none of them holds the token itself.
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "enrollment_id", "expires_at", "labels", "name", "token_file"}));
  EXPECT_EQ(bj::serialize(line.at("labels")), R"(["linux","x86_64"])");
  EXPECT_EQ(line.at("token_file").as_string(), out);

  // The file holds the secret plus one trailing byte, which pop_back removes before the prefix
  // check.
  auto token = vost::files::read_bounded(out, 4096).value();
  ASSERT_EQ(token.size(), vost::workers::kSecretSize + 1);
  token.pop_back();
  EXPECT_TRUE(vost::workers::IsSecret(vost::workers::kEnrollmentPrefix, token));
  // The secret appears nowhere in the command's standard output.
  EXPECT_EQ(made.out.find(token), std::string::npos);
  EXPECT_EQ(vost::files::examine(out).value().perm, 0600u);

  // The worker registers with what the file holds.
  std::string worker_id;
  {
    // Opens the console database directly to act as the worker, apart from the admin binary.
    auto store = vost::store::Open(inst.dir.file("db/console.db")).value();
    vost::workers::Service service{.Store = store.get()};
    // Registration takes the enrollment id printed by the command and the secret read from the
    // file.
    auto reg = service.Register(std::string(line.at("enrollment_id").as_string()), token);
    ASSERT_TRUE(reg) << reg.error().message;
    worker_id = reg->Worker.ID;
    // Closed before the next admin command runs against the same database.
    store->Close();
  }
  auto listed = admin({"worker", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto workers = bj::parse(listed.out).at("workers").as_array();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(bj::serialize(workers[0].at("Labels")), R"(["linux","x86_64"])");
  EXPECT_EQ(workers[0].at("Status").as_string(), "active");
  // The zero time value is what an unrevoked worker lists as RevokedAt.
  EXPECT_EQ(workers[0].at("RevokedAt").as_string(), "0001-01-01T00:00:00Z");

  auto revoked = admin({"worker", "revoke", "-id", worker_id, "-reason", "decommissioned"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "{\"id\":\"" + worker_id + "\",\"revoked\":true}\n");
  auto after = bj::parse(admin({"worker", "list"}).out).at("workers").as_array();
  EXPECT_EQ(after[0].at("Status").as_string(), "revoked");
  EXPECT_NE(after[0].at("RevokedAt").as_string(), "0001-01-01T00:00:00Z");
  // Revoking the same id a second time fails with this message.
  auto again = admin({"worker", "revoke", "-id", worker_id, "-reason", "decommissioned"});
  EXPECT_EQ(again.err, "vost-console: console store: worker is unavailable or already revoked\n");

  // A revoked worker's name can never register again, so it is refused at enrollment.
  const std::string reuse = inst.secrets + "/builder-again.token";
  // Enrollment fails with exit status 1, and the file named by -out is not created.
  auto taken = admin({"worker-enrollment", "-name", "builder-1", "-out", reuse});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "vost-console: worker name is already in use\n");
  EXPECT_FALSE(vost::files::examine(reuse));
}

// Each case has malformed arguments. The usage line answers a missing or unknown worker
// subcommand, and a missing -reason or -name is reported as invalid.
TEST_F(WorkerCommand, Refusals) {
  const std::string out = inst.secrets + "/builder.token";
  const std::string usage = "usage: vost-console admin worker <list|revoke> [options]";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"worker"}, usage},
      {{"worker", "pause"}, usage},
      {{"worker", "list", "stray"}, "invalid worker list arguments"},
      {{"worker", "revoke", "-id", "worker-1", "-reason", "r", "stray"}, "invalid worker revoke arguments"},
      {{"worker", "revoke", "-id", "worker-1"}, "worker revocation is invalid"},
      {{"worker-enrollment", "-name", "b", "-out", out, "stray"}, "invalid worker enrollment arguments"},
      {{"worker-enrollment", "-out", out}, "worker enrollment is invalid"},
  };
  // expectRefused compares each run against its case's message.
  for (const auto& c : cases) expectRefused(admin(c.args), c.err);
  // The stray-argument enrollment case names this path, yet no file is left there.
  EXPECT_FALSE(vost::files::examine(out));
}

}  // namespace
