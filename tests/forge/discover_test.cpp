// Repository discovery: the survey of a listing as a table of small trees, module naming, and
// Discover against the simulated forge.
#include "forge/discover.hpp"

#include <gtest/gtest.h>

#include "forge/forge_sim.hpp"
#include "forge/service.hpp"
#include "platform/crypto.hpp"

using namespace vost;

namespace {

// Sixty-four characters, the length of a SHA-256 hex digest; it appears verbatim as the profile
// sha256 in the drafted contract.
const std::string kProfileDigest = std::string(64, 'a');

// The source has no base URL and no forge token file: enough for Survey, which works from a given
// listing, and for the authority checks that fail in Discover.
inventory::PackageSource source() {
  inventory::PackageSource s;
  s.id = "shop";
  s.owner = "demo";
  s.repository = "shop";
  return s;
}
const inventory::BuildProfile kProfile{"default", "/etc/vost/profile.json", kProfileDigest};

// Every path is listed as a blob, so only the paths decide what the survey recognises.
Result<forge::Discovery> survey(const std::vector<std::string>& paths) {
  std::vector<forge::TreeEntry> entries;
  for (const auto& p : paths) entries.push_back({p, "blob"});
  return forge::Survey(source(), kProfile, entries);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  // Joins with commas and no trailing separator, giving "" for an empty list.
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(ForgeSurvey, RecognisesModulesLanguagesAndFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string languages, modules;
    bool templates, dockerfile;
  };
  // Only a file named exactly go.mod marks a module, by its directory (the root as "."), and the
  // root comes first in these results even when listed after a nested one; go.mod.bak, xgo.mod and
  // Dockerfile.md do not count. A .tessel file adds Tesselkit and sets Templates, and a Dockerfile
  // at any depth sets Dockerfile.
  const Case cases[] = {
      {"root and nested module", {"services/api/go.mod", "go.mod", "main.go"}, "Go", ".,services/api", false, false},
      {"nothing recognised", {"README.md", "go.mod.bak", "xgo.mod", "docs/Dockerfile.md"}, "", "", false, false},
      {"templates and containers",
       {"web/page.tessel", "Dockerfile", "deploy/Dockerfile", "cmd/go.mod"},
       "Go,Tesselkit",
       "cmd",
       true,
       true},
      {"nested Dockerfile only", {"build/Dockerfile"}, "", "", false, true},
      {"a repeated entry counts once", {"a/go.mod", "a/go.mod", "go.mod"}, "Go", ".,a", false, false},
  };
  for (const auto& c : cases) {
    auto d = survey(c.paths);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message;
    EXPECT_EQ(joined(d->Languages), c.languages) << c.name;
    EXPECT_EQ(joined(d->Modules), c.modules) << c.name;
    EXPECT_EQ(d->Templates, c.templates) << c.name;
    EXPECT_EQ(d->Dockerfile, c.dockerfile) << c.name;
    // Repository is owner/repository from the source, and Branch is main in every case.
    EXPECT_EQ(d->Repository, "demo/shop");
    EXPECT_EQ(d->Branch, "main");
  }
}

TEST(ForgeSurvey, NamesModulesDistinctly) {
  struct Case {
    std::vector<std::string> modules;
    std::string names;
  };
  // A name comes from the last path component, lower-cased, with _ and other bytes outside letters
  // and digits turned into - (a run of such bytes, like the two UTF-8 bytes of é, gives one -);
  // the root is named root, and the one-letter names x and Z give module.
  const Case cases[] = {
      {{".", "services/api"}, "root,api"},
      {{"a/api", "b/api"}, "api,api-2"},
      {{"Web_UI", "x", "y/Z"}, "web-ui,module,module-2"},
      {{"caf\xC3\xA9", "bad\xFF" "byte"}, "caf-,bad-byte"},
      // Counted names never land on a module's own name, whichever comes first.
      {{"a/api", "b/api", "c/api-2"}, "api,api-2,api-2-2"},
      {{"a/api-2", "b/api", "c/api"}, "api-2,api,api-3"},
      {{"a/api", "b/api", "c/api-2", "d/api"}, "api,api-2,api-2-2,api-3"},
  };
  // Names are handed out in order: each module takes its own name if free, or else that name with
  // the smallest -N from 2 that is still free. So c/api-2 finds api-2 already given to b/api and
  // becomes api-2-2, and d/api skips the taken api-2 to api-3.
  for (const auto& c : cases) EXPECT_EQ(joined(forge::ModuleNames(c.modules)), c.names) << joined(c.modules);
}

TEST(ForgeSurvey, DraftsASortedIndentedContract) {
  auto d = survey({"go.mod", "services/api/go.mod"});
  ASSERT_TRUE(d);
  // The draft is JSON with sorted keys at every level, two-space indents and a final newline;
  // modules carry the names ModuleNames gives, and triggers default to main with manual runs and
  // no pull requests.
  EXPECT_EQ(d->Draft, R"({
  "artifact": {
    "name": "shop",
    "path": "dist/shop-{{version_no_v}}-linux-amd64.tar.gz"
  },
  "modules": [
    {
      "name": "root",
      "path": "."
    },
    {
      "name": "api",
      "path": "services/api"
    }
  ],
  "profile": {
    "id": "default",
    "sha256": ")" + kProfileDigest + R"("
  },
  "project": "shop",
  "schema_version": 1,
  "triggers": {
    "branches": [
      "main"
    ],
    "manual": true,
    "pull_requests": false
  }
}
)");
  auto empty = survey({"README"});
  ASSERT_TRUE(empty);
  // With no modules the key stays, as an empty array, instead of being dropped.
  EXPECT_NE(empty->Draft.find("\"modules\": [],\n"), std::string::npos) << empty->Draft;
}

TEST(ForgeSurvey, RefusesInvalidPaths) {
  // A path over 512 bytes, or one holding a line feed, carriage return or NUL, fails the whole
  // survey even beside a valid go.mod; the length argument of 3 keeps the embedded NUL in the
  // string.
  for (const std::string& bad : {std::string(513, 'a'), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto d = survey({"go.mod", bad});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "repository tree contains an invalid path");
  }
  // Exactly 512 bytes is still accepted.
  EXPECT_TRUE(survey({std::string(512, 'a')}));
}

TEST(ForgeSurvey, RefusesUnknownAuthorityBeforeAnyCall) {
  inventory::Inventory inv;
  inv.package_sources = {source()};  // no forge token
  inv.build_profiles = {kProfile};
  forge::Service service({.Inventory = &inv});
  // An unknown source id and an unknown profile id give the same message; a known pair whose
  // source has no forge token fails with a separate message about read authority.
  for (auto [src, profile, message] : {std::tuple{"nope", "default", "repository onboarding authority is invalid"},
                                       std::tuple{"shop", "nope", "repository onboarding authority is invalid"},
                                       std::tuple{"shop", "default", "forge read authority is unavailable"}}) {
    auto d = service.Discover({}, src, profile);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, message);
  }
}

class ForgeDiscovery : public ::testing::Test {
 protected:
  // One simulator serves the whole suite, and the repository is committed once here; true makes
  // this process trust the simulator's CA. If the start fails, sim_ stays null and why_ holds the
  // reason, so each test skips instead of failing; release() hands ownership to the static
  // pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    sim_ = vost::testing::ForgeSim::start(why_, true).release();
    if (sim_)
      sim_->commit("demo", "shop",
                   {{"go.mod", "module shop"}, {"services/api/go.mod", "module api"}, {"ui/index.tessel", "<p>"}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Each test gets a fresh inventory pointing at the simulator, and take_requests empties the
  // request log so that a test sees only its own calls.
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << why_;
    auto s = source();
    s.base_url = sim_->base_url();
    s.forge_token_file = sim_->token_file();
    inventory_.package_sources = {s};
    inventory_.build_profiles = {kProfile};
    sim_->take_requests();
  }

  static inline vost::testing::ForgeSim* sim_ = nullptr;
  static inline std::string why_;
  inventory::Inventory inventory_;
};

TEST_F(ForgeDiscovery, ReadsTheMainTree) {
  forge::Service service({.Inventory = &inventory_});
  auto d = service.Discover({}, "shop", "default");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(joined(d->Modules), ".,services/api");
  EXPECT_EQ(joined(d->Languages), "Go,Tesselkit");
  EXPECT_TRUE(d->Templates);
  EXPECT_FALSE(d->Dockerfile);
  EXPECT_EQ(d->SourceID, "shop");
  const auto requests = sim_->take_requests();
  // Discovery costs exactly one request: a recursive read of the main tree.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "GET /api/v1/repos/demo/shop/git/trees/main?recursive=true");
}

TEST_F(ForgeDiscovery, ATruncatedOrMissingTreeIsUnavailable) {
  forge::Service service({.Inventory = &inventory_});
  // The fault is cleared right after the call, because the simulator is shared and later tests
  // expect a normal tree.
  sim_->fault("truncated-tree");
  auto truncated = service.Discover({}, "shop", "default");
  sim_->clear("truncated-tree");
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message.starts_with("repository tree is unavailable or too large")) << truncated.error().message;

  // Changing inventory_ lasts only for this test, since SetUp rebuilds it; a repository the
  // simulator does not have gives the same message prefix as a truncated tree.
  inventory_.package_sources[0].repository = "absent";
  auto missing = service.Discover({}, "shop", "default");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("repository tree is unavailable or too large")) << missing.error().message;
}

}  // namespace
