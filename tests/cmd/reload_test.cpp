// The inventory reload behind SIGHUP: checked as at start, all or nothing, and a snapshot
// already taken keeps what it saw.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>

#include "cmd/installation.hpp"
#include "cmd/resources.hpp"

namespace vost::cmd {
namespace {

namespace bj = boost::json;
using testing::Installation;

// Reads the whole inventory file and parses it. Content that is not a JSON object throws.
bj::object read_inventory(const std::string& path) {
  std::ifstream in(path);
  return bj::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())).as_object();
}

TEST(InventoryReload, RefusesWhatStartWouldRefuseAndKeepsTheOldOne) {
  Installation inst;
  // Opens every resource from the installation's configuration, as the server does at start.
  auto opened = openResources(inst.config);
  ASSERT_TRUE(opened) << opened.error().message;
  Resources& r = **opened;
  const std::string path = inst.dir.file("inventory.json");
  const bj::object original = read_inventory(path);
  // Snapshots are compared by identity. An unchanged pointer after a refused reload means the
  // current inventory was left in place.
  const inventory::Snapshot before = r.app.Inventory.Current();
  ASSERT_EQ(before->hosts.size(), 1u);

  bj::object unknown_key = original;
  unknown_key["extra"] = 1;
  bj::object missing_profile = original;
  // The profile path does not exist, so the reload is refused as an unavailable build profile.
  missing_profile["build_profiles"] =
      bj::array{bj::object{{"id", "default"}, {"path", inst.dir.file("absent-profile")}, {"sha256", std::string(64, 'a')}}};
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string error;
  } refused[] = {
      {"readable by the group", bj::serialize(original), 0640, "inventory must be a private bounded regular file"},
      {"unknown key", bj::serialize(unknown_key), 0600, "decode inventory: "},
      {"no hosts", "{\"schema_version\":2,\"hosts\":[]}", 0600, "inventory schema or collection count is invalid"},
      {"build profile missing", bj::serialize(missing_profile), 0600, "forge build profile is unavailable"},
  };
  for (const auto& c : refused) {
    // Each case rewrites the file with its own mode. The 0640 case keeps the original content and
    // is refused only for its mode.
    inst.dir.write("inventory.json", c.content, c.mode);
    auto reloaded = reloadInventory(r);
    ASSERT_FALSE(reloaded) << c.what;
    // Only the prefix is compared, since the decode error carries further detail after it.
    EXPECT_TRUE(reloaded.error().message.starts_with(c.error)) << c.what << ": " << reloaded.error().message;
    EXPECT_EQ(r.app.Inventory.Current(), before) << c.what;
  }

  bj::object grown = original;
  // Copies the first host under a new id, giving two hosts while the single target still points at
  // web-1.
  bj::object host = grown["hosts"].as_array()[0].as_object();
  host["id"] = "web-2";
  grown["hosts"].as_array().push_back(host);
  inst.dir.write("inventory.json", bj::serialize(grown));
  auto reloaded = reloadInventory(r);
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  EXPECT_EQ(reloaded->Hosts, 2u);
  EXPECT_EQ(reloaded->Targets, 1u);
  const inventory::Snapshot after = r.app.Inventory.Current();
  ASSERT_NE(after, before);
  EXPECT_TRUE(after->FindHost("web-2"));
  // The earlier snapshot still holds one host: the reload installs a new snapshot rather than
  // changing the old one.
  EXPECT_EQ(before->hosts.size(), 1u) << "a snapshot taken before keeps what it saw";
  // Every service reads the same inventory.
  EXPECT_EQ(r.operations->Inventory.Current(), after);
  EXPECT_EQ(r.candidates->Inventory.Current(), after);
}

}  // namespace
}  // namespace vost::cmd
