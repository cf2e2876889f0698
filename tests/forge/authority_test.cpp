// Secret files and the start-up check of forge authorities and build profiles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "forge/service.hpp"
#include "platform/crypto.hpp"
#include "support/temp_dir.hpp"

using namespace vost;

namespace {

// Turns any result into "ok" or its error message, so each case compares one string whether it
// should pass or fail.
template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

}  // namespace

// ReadSecret trims surrounding whitespace. Path faults (relative, trailing slash) give a different
// message from file faults.
TEST(ForgeSecret, ReadsTrimmedPrivateBoundedFiles) {
  vost::testing::TempDir dir;
  auto ok = forge::ReadSecret(dir.write("ok", "  s3cret-token\n"));
  ASSERT_TRUE(ok) << err(ok);
  EXPECT_EQ(*ok, "s3cret-token");

  ::symlink(dir.file("ok").c_str(), dir.file("link").c_str());
  // File faults covered: missing, a symbolic link to a valid file, group readable, blank, two
  // words, 2049 and 4097 bytes, and a directory. The 2049 case puts the bound below that length.
  struct Case {
    std::string path;
    const char* want;
  } cases[] = {
      {"relative/secret", "secret path is invalid"},
      {dir.file("ok") + "/", "secret path is invalid"},
      {dir.file("missing"), "secret file is invalid"},
      {dir.file("link"), "secret file is invalid"},
      {dir.write("shared", "token", 0640), "secret file is invalid"},
      {dir.write("blank", " \n"), "secret file is invalid"},
      {dir.write("inner-space", "two words"), "secret file is invalid"},
      {dir.write("long", std::string(2049, 'a')), "secret file is invalid"},
      {dir.write("huge", std::string(4097, 'a')), "secret file is invalid"},
      {dir.path(), "secret file is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(forge::ReadSecret(c.path)), c.want) << c.path;
}

// Builds one valid inventory: a source with token and webhook secret files, and a profile whose
// recorded digest is the SHA-256 of exactly the bytes written to its file.
class ForgeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.id = "shop";
    source_.base_url = "https://forge.example";
    source_.owner = "demo";
    source_.repository = "shop";
    source_.forge_token_file = dir_.write("token", "t0ken\n");
    source_.webhook_secret_file = dir_.write("secret", "s3cret\n");
    source_.trusted_senders = {"alice"};
    profile_.id = "default";
    profile_.path = dir_.write("profile.json", R"({"worker_labels":["linux"]})");
    profile_.sha256 = crypto::sha256_hex(R"({"worker_labels":["linux"]})");
    inventory_.package_sources = {source_};
    inventory_.build_profiles = {profile_};
  }
  // A new Service is built over inventory_ on each call, so Check judges whatever the test has
  // changed in it just before.
  Status check() { return forge::Service({.Inventory = &inventory_}).Check(); }

  vost::testing::TempDir dir_;
  inventory::PackageSource source_;
  inventory::BuildProfile profile_;
  inventory::Inventory inventory_;
};

TEST_F(ForgeCheck, PassesWithReadableAuthoritiesAndMatchingProfiles) {
  EXPECT_EQ(err(check()), "ok");
  // A source that only serves packages has no forge authority to check.
  inventory_.package_sources[0].forge_token_file.reset();
  // With both files gone the source has no forge role left and passes. Removing only the token, as
  // in the first case below, is refused as incomplete.
  inventory_.package_sources[0].webhook_secret_file.reset();
  EXPECT_EQ(err(check()), "ok");
}

TEST_F(ForgeCheck, RefusesToStartOnAnyBrokenAuthority) {
  struct Case {
    std::function<void(inventory::Inventory&)> change;
    const char* want;
  } cases[] = {
      {[](auto& inv) { inv.package_sources[0].forge_token_file.reset(); }, "forge build authority is incomplete"},
      {[&](auto& inv) { inv.package_sources[0].forge_token_file = dir_.file("missing"); },
       "forge repository authority is unavailable"},
      {[&](auto& inv) { inv.package_sources[0].webhook_secret_file = dir_.write("loose", "s", 0644); },
       "forge webhook authority is unavailable"},
      {[&](auto& inv) { inv.build_profiles[0].path = dir_.file("missing.json"); }, "forge build profile is unavailable"},
      {[&](auto& inv) { inv.build_profiles[0].path = dir_.write("shared.json", "{}", 0640); },
       "forge build profile is unavailable"},
      {[&](auto& inv) { inv.build_profiles[0].path = dir_.write("empty.json", ""); }, "forge build profile is unavailable"},
      {[](auto& inv) { inv.build_profiles[0].sha256 = crypto::sha256_hex("other"); },
       "forge build profile digest does not match inventory"},
  };
  for (auto& c : cases) {
    // SetUp rebuilds the valid inventory before each case. Without it, changes would pile up and
    // an earlier fault would hide the message a later case expects.
    SetUp();
    c.change(inventory_);
    EXPECT_EQ(err(check()), c.want);
  }
}
