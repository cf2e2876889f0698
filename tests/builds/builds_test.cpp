// The builds page and repository onboarding through the console's whole handler: the job
// history, the onboarding form's refusals, a failed discovery, and a contract drafted from
// the simulated forge's tree.
#include <gtest/gtest.h>

#include <fstream>

#include "forge/forge_sim.hpp"
#include "forge/service.hpp"
#include "platform/timefmt.hpp"
#include "support/console_app.hpp"
#include "support/verified_build.hpp"

namespace vost::testing {
namespace {

// The one notice every failed discovery shows, whatever the cause. It is compared whole, so a page
// that named the cause would fail AFailedDiscoveryShowsOnlyItsMessage.
constexpr const char* kFailed =
    "Repository discovery could not be completed. No repository or deployment configuration was changed.";
// Derived from a fixed string, so each BuildsWorld records the same digest for the "default"
// profile.
const std::string kProfileDigest = crypto::sha256_hex("profile");

// A plain substring search over the whole body. It proves presence, not position or count, so the
// EXPECT_FALSE uses are the stricter checks.
bool has(const Response& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// A console signed in as "operator", with two package sources and one build profile. The defaults
// point the forge at an unreachable port with a token file that does not exist, so discovery fails
// unless BuildsDiscovery passes the simulator's URL and token.
class BuildsWorld : public ConsoleApp {
 public:
  explicit BuildsWorld(std::string forge_url = "https://forge.localhost:1", std::string token_file = "/nonexistent") {
    inventory::PackageSource shop;
    shop.id = "shop";
    // The forge address every discovery for this source goes to. The sources added in later tests
    // copy it by copying package_sources[0].
    shop.base_url = std::move(forge_url);
    shop.token_file = "/unused";
    shop.forge_token_file = std::move(token_file);
    shop.owner = "demo";
    shop.repository = "shop";
    // docs starts as a copy of shop and then drops its forge token file. It therefore differs only
    // in id, repository and the missing forge authority, and the page test expects it to be listed
    // anyway.
    inventory::PackageSource docs = shop;
    docs.id = "docs";
    docs.repository = "docs";
    docs.forge_token_file.reset();
    // Order matters: later tests copy package_sources[0] (shop) to get a source carrying the
    // simulator's URL and token.
    inventory.package_sources = {shop, docs};
    inventory.build_profiles = {{"default", "/etc/vost/default.json", kProfileDigest}};
    // The service is given a pointer to the inventory, not a copy. Tests that clear profiles or
    // push sources after construction rely on the page and onboarding seeing those edits.
    forge = std::make_unique<forge::Service>(forge::ServiceConfig{.Inventory = &inventory});
    app.Forge = forge.get();
    serve();
    // The display name contains angle brackets so the page test can check that it appears escaped.
    sign_up("operator", key, "Ada <Operator>");
  }

  Response page(const std::string& path = "/app/builds/") { return call({"GET", path}); }
  // With with_csrf false the token is left to the fields themselves, which is how the forged-token
  // case sends its own bad value. The Origin is always kOrigin.
  Response onboard(const std::vector<std::pair<std::string, std::string>>& fields, bool with_csrf = true) {
    return post_form("/app/builds/onboard", fields, with_csrf, kOrigin);
  }

  // Owned here while app.Forge holds only the raw pointer, so this member must outlive every call
  // the handler makes.
  std::unique_ptr<forge::Service> forge;
};

TEST(BuildsPage, ShowsHistorySourcesAndProfiles) {
  BuildsWorld w;
  const Time now = w.pw.now();
  // A registered worker is needed before a verified build can be recorded. The build gives the
  // page exactly one succeeded job to list.
  auto worker = RegisterWorker(*w.store, "worker-1", "Worker one", now);
  ASSERT_TRUE(worker) << worker.error().message;
  auto id = RecordVerifiedBuild(*w.store, *worker,
                                {.Seed = "one", .Repository = "demo/shop", .Artifact = crypto::sha256_hex("a"),
                                 .SBOM = crypto::sha256_hex("s"), .Package = "shop", .Filename = "shop-1.0.0.tar.gz",
                                 .Version = "1.0.0", .Now = now});
  ASSERT_TRUE(id) << id.error().message;
  // The job is read back so the assertions use its stored timestamps, commit and digests instead
  // of hard-coded values.
  auto job = w.store->BuildJob(*id).value();

  // The query carries a message with URL-encoded angle brackets. The page must drop it entirely,
  // not merely escape it.
  auto r = w.page("/app/builds/?message=Hello+%3Cthere%3E");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r, "<title>Builds — Vost Console</title>"));
  EXPECT_FALSE(has(r, "csrf-token")) << "the form carries the token";
  EXPECT_FALSE(has(r, "passkeys.js"));
  EXPECT_TRUE(has(r, "<a href=\"/app/builds/\" aria-current=\"page\">Builds</a>"));
  EXPECT_TRUE(has(r, "<strong>Ada &lt;Operator&gt;</strong>"));
  EXPECT_FALSE(has(r, "Hello")) << "a link's own message is not shown as the console's";
  // The only CSRF token on the page is this hidden input, and it must equal the operator's session
  // token.
  EXPECT_TRUE(has(r, "<input type=\"hidden\" name=\"csrf\" value=\"" + w.csrf_for("operator") + "\">"));
  // Every source, with or without forge authority, and every profile.
  EXPECT_TRUE(has(r, "<option value=\"shop\">demo/shop</option>"));
  EXPECT_TRUE(has(r, "<option value=\"docs\">demo/docs</option>"));
  EXPECT_TRUE(has(r, "<option value=\"default\">default</option>"));
  // "review-output" appears only after a successful discovery, so a plain page view must not
  // contain it.
  EXPECT_FALSE(has(r, "review-output"));

  EXPECT_TRUE(has(r, "<ol class=\"record-list build-list\">"));
  // The history's time element carries UpdatedAt formatted as RFC 3339.
  EXPECT_TRUE(has(r, "shop · succeeded <time datetime=\"" + timefmt::rfc3339(job.UpdatedAt) + "\">"));
  EXPECT_TRUE(has(r, "<code>demo/shop@" + job.Commit + "</code>"));
  // Each of the job's four identities must appear in its own code element.
  for (const auto& identity : {job.ID, job.SourceDigest, job.ProfileDigest, job.PlanDigest})
    EXPECT_TRUE(has(r, "<code>" + identity + "</code>")) << identity;
  EXPECT_FALSE(has(r, "No Vost worker build has been queued yet."));
}

TEST(BuildsPage, WithoutAProfileOrJobsShowsNotices) {
  BuildsWorld w;
  // Profiles are cleared after construction. With no source–profile pair left, the onboarding form
  // (its action path) must not be rendered at all.
  w.inventory.build_profiles.clear();
  auto r = w.page();
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "No repository source and approved build profile pair is configured yet."));
  EXPECT_FALSE(has(r, "/app/builds/onboard"));
  EXPECT_TRUE(has(r, "No Vost worker build has been queued yet."));

  // A request with empty header fields has no session. Only "not 200" is asserted, not which
  // refusal is returned.
  auto anonymous = w.call({"GET", "/app/builds/", "", "", ""});
  EXPECT_NE(anonymous.status, 200);
}

// The form must carry exactly source_id and profile_id, each once and non-empty. Token failures
// are answered 403 before the shape is checked, and shape failures are answered 400.
TEST(BuildsPage, OnboardingRefusesWhatIsNotExactlyTheForm) {
  BuildsWorld w;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Fields fields;
    bool with_csrf;
    int status;
    std::string body;
  };
  // Each body is compared whole, trailing newline included. An extra, repeated, missing or empty
  // field all get the same 400 text.
  const Case cases[] = {
      {"no token", {{"source_id", "shop"}, {"profile_id", "default"}}, false, 403, "invalid request\n"},
      {"forged token", {{"csrf", "forged"}, {"source_id", "shop"}, {"profile_id", "default"}}, false, 403,
       "invalid request\n"},
      {"extra field", {{"source_id", "shop"}, {"profile_id", "default"}, {"branch", "main"}}, true, 400,
       "invalid repository selection\n"},
      {"repeated field", {{"source_id", "shop"}, {"source_id", "docs"}}, true, 400, "invalid repository selection\n"},
      {"missing profile", {{"source_id", "shop"}}, true, 400, "invalid repository selection\n"},
      {"empty source", {{"source_id", ""}, {"profile_id", "default"}}, true, 400, "invalid repository selection\n"},
  };
  for (const auto& c : cases) {
    auto r = w.onboard(c.fields, c.with_csrf);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // A form post without "Origin" is refused before the handler.
  auto no_origin = w.post_form("/app/builds/onboard", {{"source_id", "shop"}, {"profile_id", "default"}});
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(no_origin.error(), "same-origin request required");
}

TEST(BuildsPage, AFailedDiscoveryShowsOnlyItsMessage) {
  BuildsWorld w;
  // The four ways to fail: docs has no forge token, shop's forge is unreachable, "nope" is an
  // unknown source, and "nope" is also an unknown profile. Each still answers 200 with the form
  // page and only kFailed.
  for (auto [source, profile] : {std::pair{"docs", "default"}, std::pair{"shop", "default"}, std::pair{"nope", "default"},
                                 std::pair{"shop", "nope"}}) {
    auto r = w.onboard({{"source_id", source}, {"profile_id", profile}});
    ASSERT_EQ(r.status, 200) << source << "/" << profile;
    EXPECT_TRUE(has(r, std::string("<p class=\"notice\" role=\"status\">") + kFailed + "</p>")) << source;
    EXPECT_FALSE(has(r, "review-output")) << source;
    EXPECT_FALSE(has(r, "Languages:")) << source;
  }
}

// One forge simulator is shared by the whole suite and seeded once with two repositories. If it
// fails to start, why_ holds the reason and every test is skipped in SetUp rather than failing.
class BuildsDiscovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it.
    sim_ = ForgeSim::start(why_, true).release();
    if (sim_)
      sim_->commit("demo", "shop",
                   {{"go.mod", "module shop"}, {"services/api/go.mod", "module api"}, {"Dockerfile", "FROM scratch"},
                    {"web/index.tessel", "<p>"}});
    // A repository with nothing detectable, used for the empty-summary case.
    if (sim_) sim_->commit("demo", "plain", {{"README", "nothing to detect"}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << why_;
  }
  static inline ForgeSim* sim_ = nullptr;
  static inline std::string why_;
};

TEST_F(BuildsDiscovery, DraftsAContractForReview) {
  // This world reaches the simulator with a real token, so discovery of shop succeeds.
  BuildsWorld w(sim_->base_url(), sim_->token_file());
  auto r = w.onboard({{"source_id", "shop"}, {"profile_id", "default"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r, "<p class=\"notice\" role=\"status\">Review and commit this generated contract yourself; Vost made "
                     "no repository changes.</p>"));
  // The two go.mod files give the modules "." and "services/api". The summary lists languages,
  // modules and detected features in one paragraph.
  EXPECT_TRUE(has(r, "<p>Languages: Go, Tesselkit. Modules: ., services/api. Tesselkit templates were detected. A "
                     "Dockerfile was detected.</p>"))
      << r.body;
  EXPECT_TRUE(has(r, "<h3>Reviewable <code>.vost/project.json</code></h3>"));
  // Calling Discover directly gives the expected draft text. The page must show it byte for byte,
  // with only the double quotes turned into &#34;, as the loop below rebuilds it.
  auto draft = w.forge->Discover({}, "shop", "default");
  ASSERT_TRUE(draft);
  std::string escaped;
  for (char c : draft->Draft) escaped += c == '"' ? std::string("&#34;") : std::string(1, c);
  EXPECT_TRUE(has(r, "<pre><code>" + escaped + "</code></pre>"));
  // The module name "api" comes from "module api" in services/api/go.mod.
  EXPECT_TRUE(has(r, "&#34;name&#34;: &#34;api&#34;"));
  // The form is still there for another repository.
  EXPECT_TRUE(has(r, "action=\"/app/builds/onboard\""));

  // Copying shop carries over the simulator URL and token. The new "plain" source is added after
  // construction, and onboarding sees it.
  auto plain = w.inventory.package_sources[0];
  plain.id = "plain";
  plain.repository = "plain";
  w.inventory.package_sources.push_back(plain);
  auto bare = w.onboard({{"source_id", "plain"}, {"profile_id", "default"}});
  ASSERT_EQ(bare.status, 200);
  EXPECT_TRUE(has(bare, "<p>Languages: nothing detected. Modules: nothing detected.</p>")) << bare.body;
  // With nothing detected, the draft still has a modules key, holding an empty array.
  EXPECT_TRUE(has(bare, "&#34;modules&#34;: [],"));
}

// A repository of 200,000 entries is surveyed; one more is refused as too large, in words
// the operator can act on.
TEST_F(BuildsDiscovery, HandlesTreesUpToTheEntryBound) {
  // Committing first creates large.git with a main branch holding README, which the imported
  // commits then build on.
  sim_->commit("demo", "large", {{"README", "large"}});
  // README, 400 folders and 199,599 empty files, 500 a folder (fast-import searches a folder's
  // entries one by one), in one fast-import run.
  auto add = [&](int from, int to, const std::string& parent) {
    TempDir scratch;
    {
      std::ofstream stream(scratch.file("stream"));
      stream << "blob\nmark :1\ndata 0\n\ncommit refs/heads/main\ncommitter Sim <sim@forge.localhost> 1700000000 +0000\n"
             << "data 4\nmany\nfrom " << parent << "\n";
      // For i up to 199,598, i/500 ranges over 0..399, so the first run creates 400 folders of at
      // most 500 files each.
      for (int i = from; i < to; ++i) stream << "M 644 :1 d" << i / 500 << "/" << i << ".txt\n";
      stream << "\n";
    }
    // GIT_CONFIG_NOSYSTEM and HOME=/nonexistent keep the host's git configuration out, and
    // safe.directory='*' allows the simulator's repository whatever its owner. In sh -c, the two
    // trailing arguments become $0 (the git dir) and $1 (the stream).
    auto r = run("/bin/sh", {"-c", "GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git -c safe.directory='*' --git-dir=\"$0\" "
                                   "fast-import --quiet < \"$1\"",
                             sim_->path() + "/repos/demo/large.git", scratch.file("stream")});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // refs/heads/main^0 is main's current tip, so the new commit keeps README. The total is 1 + 400
  // + 199,599 = 200,000 entries.
  add(0, 199'599, "refs/heads/main^0");
  BuildsWorld w(sim_->base_url(), sim_->token_file());
  auto large = w.inventory.package_sources[0];
  large.id = "large";
  large.repository = "large";
  w.inventory.package_sources.push_back(large);
  auto r = w.onboard({{"source_id", "large"}, {"profile_id", "default"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Review and commit this generated contract yourself")) << r.body.substr(0, 4096);

  // One more file, d399/199599.txt, goes into an existing folder (199599/500 = 399). That adds
  // exactly one entry, bringing the total to 200,001.
  add(199'599, 199'600, "refs/heads/main^0");
  r = w.onboard({{"source_id", "large"}, {"profile_id", "default"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "<p class=\"notice\" role=\"status\">Repository discovery stopped: the repository tree is too "
                     "large. No repository or deployment configuration was changed.</p>"))
      << r.body.substr(0, 4096);
}

}  // namespace
}  // namespace vost::testing
