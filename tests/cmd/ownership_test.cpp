/*
 * Checks that storage roots and secret files are refused, with a forbidden error naming the path,
 * when another user owns them or could swap them through a writable parent folder. Missing paths
 * are not refused. The refusal helper turns checkOwnership's result into "ok" or the message for
 * exact comparison. The last test traces which configuration and inventory fields ownedPaths
 * collects as roots and as secrets, and in what order.
 */
#include "cmd/ownership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace vost::cmd {
namespace {

using vost::testing::TempDir;

// Returns "ok" on success. Otherwise it asserts the error is of the forbidden kind and returns its
// message.
std::string refusal(const Owned& owned) {
  auto st = checkOwnership(owned);
  if (st) return "ok";
  EXPECT_TRUE(st.error().is(ErrorKind::forbidden));
  return st.error().message;
}

// A storage root another user could swap is refused with its path; missing paths are left
// to whoever creates them.
TEST(Ownership, RootsUnderFoldersOthersCanWrite) {
  // The folders are chmodded after mkdir because the umask can clear bits from mkdir's mode; chmod
  // sets 0777 and 01777 exactly.
  TempDir dir;
  ::mkdir(dir.file("private").c_str(), 0700);
  ::mkdir(dir.file("shared").c_str(), 0700);
  ::chmod(dir.file("shared").c_str(), 0777);
  ::mkdir(dir.file("shared/db").c_str(), 0700);
  ::mkdir(dir.file("sticky").c_str(), 0700);
  ::chmod(dir.file("sticky").c_str(), 01777);
  ::mkdir(dir.file("sticky/db").c_str(), 0700);
  const std::string key = dir.write("key", "k");
  // A sticky folder open to everyone is accepted, unlike the 0777 one, and a missing root or
  // missing key file is not refused.
  EXPECT_EQ(refusal({{dir.file("private"), dir.file("sticky/db"), dir.file("missing")}, {key, dir.file("nokey")}}), "ok");
  EXPECT_EQ(refusal({{dir.file("private"), dir.file("shared/db")}, {}}),
            dir.file("shared/db") + " lies in " + dir.file("shared") + ", which other users can write");
  // A regular file given as a storage root is refused as not a folder.
  EXPECT_EQ(refusal({{key}, {}}), "storage root " + key + " is not a folder");
}

TEST(Ownership, EverythingBelongsToTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files must belong to another user";
  TempDir dir;
  ::mkdir(dir.file("theirs").c_str(), 0700);
  // Handing the folder to another uid needs root. The ASSERT stops the test if chown fails.
  ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
  ::mkdir(dir.file("theirs-parent").c_str(), 0755);
  ::mkdir(dir.file("theirs-parent/root").c_str(), 0700);
  ASSERT_EQ(::chown(dir.file("theirs-parent").c_str(), 65534, 65534), 0);
  const std::string key = dir.write("key", "k");
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal({{dir.file("theirs")}, {}}), "storage root " + dir.file("theirs") + " does not belong to the console's user");
  // Here only the parent belongs to another user, and that alone is enough for a refusal.
  EXPECT_EQ(refusal({{dir.file("theirs-parent/root")}, {}}),
            dir.file("theirs-parent/root") + " lies in " + dir.file("theirs-parent") + ", which belongs to another user");
  EXPECT_EQ(refusal({{}, {key}}), "key file " + key + " does not belong to the console's user");
}

TEST(Ownership, PathsFromConfigurationAndInventory) {
  config::Config c;
  c.database = "/s/db/console.db";
  c.candidate_root = "/s/cas";
  c.onboarding_root = "/s/onboarding";
  c.farwatch = config::Farwatch{"https://c.example/i", "/s/farwatch", 1};
  inventory::Inventory inv;
  inv.package_sources.push_back({.id = "p", .token_file = "/s/token", .forge_token_file = "/s/forge", .webhook_secret_file = "/s/hook"});
  inv.hosts.push_back({.id = "h", .observe = {.identity = "/s/observe"}, .deploy = {.identity = "/s/deploy"}});
  auto o = ownedPaths(c, inv);
  // The database's folder becomes a root rather than the database file: "/s/db/console.db" gives
  // "/s/db". Roots and secrets keep the order shown.
  EXPECT_EQ(o.Roots, (std::vector<std::string>{"/s/db", "/s/cas", "/s/onboarding"}));
  EXPECT_EQ(o.Secrets, (std::vector<std::string>{"/s/farwatch", "/s/token", "/s/forge", "/s/hook", "/s/observe", "/s/deploy"}));
}

}  // namespace
}  // namespace vost::cmd
