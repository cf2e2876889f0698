// The configuration page, save and export through the console's whole handler, against a
// simulated host whose agent recomputes every staged revision's digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "configuration/console_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/errorlog.hpp"

namespace vost::testing {
namespace {

// Export URLs append the digest and "/export" to this page path.
const std::string kPage = "/app/targets/web-dev/configuration/";

// SetUp skips the test when the simulated host cannot start. It records the host's current
// configuration digest as base, the base_digest every save sends unless a case overrides it.
class ConfigurationHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    world = std::make_unique<ConsoleWorld>(std::vector<ManagedTarget>{{"web-dev", "web", "development"}});
    ASSERT_TRUE(world->sim);
    base = host_digest();
  }

  std::string host_digest() { return world->client.Configuration({}, world->sim->host(), "web-dev").value().Digest; }

  // The revisions the simulated host holds, by digest.
  std::vector<std::string> staged() {
    std::vector<std::string> out;
    // Each file stem under configurations is a digest. Sorting lets the list be compared with an
    // expected set.
    for (const auto& e : std::filesystem::directory_iterator(world->sim->state_dir() + "/configurations"))
      out.push_back(e.path().stem().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Response save(std::vector<std::pair<std::string, std::string>> fields) {
    // base_digest goes first so that callers pass only the values being saved.
    fields.insert(fields.begin(), {"base_digest", base});
    return world->post_form(kPage, fields);
  }

  // Makes the host run a configuration, as an activation would.
  void run_on_host(const std::string& digest) {
    // The artifact's SHA-256 is passed along with it, and the host is told to run the given
    // configuration digest.
    std::string artifact = world->pw.dir.file("release.tar.gz");
    std::ofstream(artifact, std::ios::binary) << "release\n";
    auto r = world->client.Activate({}, sshclient::deadline_in(std::chrono::seconds(30)), world->sim->host(), "web-dev",
                                    "web", artifact, crypto::sha256_hex("release\n"), digest, false);
    ASSERT_TRUE(r) << r.error().message;
  }

  std::unique_ptr<ConsoleWorld> world;
  std::string base;
};

// GREETING carries markup and a quote so the tests can check escaping in storage and on the page.
// api-key is left unselected.
const std::vector<std::pair<std::string, std::string>> kValues = {
    {"environment_LOG_LEVEL", "info"},        {"environment_GREETING", "<b>\""},
    {"environment_WORKERS", "4"},             {"environment_DEBUG", "false"},
    {"secret_database-url", "selected"}};

// Before any console save, the page shows the host's own document and an empty form whose hidden
// base_digest is the host's digest.
TEST_F(ConfigurationHTTP, PageOfAHostTheConsoleDidNotConfigure) {
  auto r = world->call({"GET", kPage});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string& html = r.body;
  for (const std::string& needle : {
           std::string("<title>Configuration · web — Vost Console</title>"),
           std::string("<p class=\"eyebrow\">development · web-dev</p>"), std::string("<h1>web configuration</h1>"),
           std::string("<a href=\"/app/targets/web-dev/\">Return to target</a>"),
           std::string("<form class=\"configuration-form\" method=\"post\" action=\"/app/targets/web-dev/configuration/\">"),
           "<input type=\"hidden\" name=\"base_digest\" value=\"" + base + "\">",
           std::string("<label for=\"environment_LOG_LEVEL\">LOG_LEVEL <span class=\"field-hint\">string · required</span></label>"),
           std::string("<option value=\"debug\">debug</option>"),
           std::string("<input id=\"environment_WORKERS\" name=\"environment_WORKERS\" type=\"text\" inputmode=\"numeric\" "
                       "pattern=\"-?[0-9]+\" value=\"\">"),
           std::string("<option value=\"false\">false</option>"),
           std::string("<input type=\"checkbox\" name=\"secret_database-url\" value=\"selected\"> database-url"),
           // the host's configuration document re-indented, tokens as the agent wrote them
           std::string("<pre><code>{\n  &#34;schema_version&#34;: 2,"),
           "Base configuration: <code>" + base + "</code>", std::string("No Console-authored revision exists yet.")})
    EXPECT_NE(html.find(needle), std::string::npos) << needle << "\n" << html;
  EXPECT_EQ(html.find("selected=\"selected\""), std::string::npos) << "nothing is preselected";
  EXPECT_EQ(html.find("checked"), std::string::npos);
  EXPECT_EQ(html.find("csrf-token"), std::string::npos) << "the form carries the token; no meta tag";
  EXPECT_EQ(html.find("passkeys.js"), std::string::npos);

  // An unknown target is a 404. A request with empty trailing fields is treated as signed out and
  // redirected to login, with next set to this page.
  EXPECT_EQ(world->call({"GET", "/app/targets/nope/configuration/"}).status, 404);
  auto anonymous = world->call({"GET", kPage, "", "", ""});
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.headers.get("Location"), "/login/?next=" + kPage) << "sign-in returns here";
  EXPECT_NE(html.find("was not authored by this console, so the values below start empty"), std::string::npos);
}

// What the page shows when a part of it cannot be read: never a form that would save empty values.
TEST_F(ConfigurationHTTP, PageWhenHostOrStoreFails) {
  // Saving and then running the revision gives the page a history and an export to keep once the
  // host fails.
  auto r = save(kValues);
  ASSERT_EQ(r.status, 303) << r.body;
  const std::string digest = world->store->ConfigurationRevisions("web-dev", 1).value().at(0).Digest;
  run_on_host(digest);

  // The host unreadable: history and export remain, saving does not.
  ASSERT_TRUE(world->sim->SetFault("exit", "1 agent down", "web-dev"));
  auto down = world->call({"GET", kPage});
  ASSERT_TRUE(world->sim->ClearFaults());
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_NE(down.body.find("could not be read, so no revision can be saved now"), std::string::npos);
  EXPECT_EQ(down.body.find("<form class=\"configuration-form\""), std::string::npos);
  EXPECT_NE(down.body.find("/configuration/" + digest + "/export\">Download strict JSON</a>"), std::string::npos);

  // The store failing is the console's own failure: logged and answered 503, never an empty form.
  std::vector<std::string> log;
  // The error log is captured, and closing the store makes the page's revision lookup fail.
  errorlog::SetSink([&](std::string_view line) { log.emplace_back(line); });
  world->store->Close();
  auto failing = world->call({"GET", kPage});
  errorlog::SetSink({});
  EXPECT_EQ(failing.status, 503);
  EXPECT_EQ(failing.body, "configuration state unavailable\n");
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("running configuration revision lookup failed") != std::string::npos;
  }));
}

TEST_F(ConfigurationHTTP, SaveStagesRecordsExportsAndPrefills) {
  auto r = save(kValues);
  ASSERT_EQ(r.status, 303) << r.body;
  // The notice travels in the redirect's query string and is shown by the page it leads to.
  EXPECT_EQ(r.headers.get("Location"), kPage + "?message=Configuration+revision+staged");

  auto revisions = world->store->ConfigurationRevisions("web-dev", 10).value();
  ASSERT_EQ(revisions.size(), 1u);
  const auto& rev = revisions[0];
  EXPECT_EQ(rev.BaseDigest, base);
  EXPECT_EQ(rev.CreatorID, world->uid);
  // Stored as JSON with sorted keys and escaped markup. WORKERS is a number and DEBUG a boolean,
  // each taking the type its policy declares.
  EXPECT_EQ(rev.Environment, R"({"DEBUG":false,"GREETING":"\u003cb\u003e\"","LOG_LEVEL":"info","WORKERS":4})");
  EXPECT_EQ(rev.SecretReferences, R"(["database-url"])");
  auto audits = world->store->Audits(10).value();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits[0].Action, "configuration.stage");
  EXPECT_EQ(audits[0].ResourceID, rev.Digest);
  EXPECT_EQ(audits[0].Summary, "A validated configuration revision was staged on its managed host.");
  // The agent accepted it, so it recomputed the same digest; it holds the bytes as sent.
  auto expected = std::vector<std::string>{base, rev.Digest};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(staged(), expected);

  // The export is those same bytes, as an attachment.
  auto exported = world->call({"GET", kPage + rev.Digest + "/export"});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(exported.headers.get("Content-Disposition"), "attachment; filename=\"web-dev-" + rev.Digest + ".json\"");
  EXPECT_EQ(exported.body, world->sim->ReadState("configurations/" + rev.Digest + ".json"));
  auto document = json::parse(exported.body).value().as_object();
  EXPECT_EQ(document.at("configuration_sha256").as_string(), rev.Digest);

  // The same values again (a double click, or a host that lost the revision): staged on the
  // host again, which takes it idempotently, and nothing new is recorded.
  std::filesystem::remove(world->sim->state_dir() + "/configurations/" + rev.Digest + ".json");
  auto again = save(kValues);
  EXPECT_EQ(again.status, 303) << again.body;
  EXPECT_EQ(again.headers.get("Location"), kPage + "?message=Configuration+revision+already+exists");
  EXPECT_EQ(staged(), expected) << "the host holds it again";
  EXPECT_EQ(world->store->ConfigurationRevisions("web-dev", 10)->size(), 1u);
  EXPECT_EQ(world->store->Audits(10)->size(), audits.size());
  // A host that refuses it now hears so; the recorded revision stands.
  ASSERT_TRUE(world->sim->SetFault("exit", "1 refused", "vost-config-v1"));
  auto refused = save(kValues);
  ASSERT_TRUE(world->sim->ClearFaults());
  EXPECT_EQ(refused.status, 409) << refused.body;

  // Once the host runs it, the page shows its values, escaped where they sit.
  run_on_host(rev.Digest);
  auto page = world->call({"GET", kPage + "?message=Configuration+revision+staged"});
  ASSERT_EQ(page.status, 200);
  for (const std::string& needle : {
           std::string("<p class=\"notice\" role=\"status\">Configuration revision staged</p>"),
           std::string("<option value=\"info\" selected=\"selected\">info</option>"),
           std::string("name=\"environment_GREETING\" type=\"text\" value=\"&lt;b&gt;&#34;\">"),
           std::string("pattern=\"-?[0-9]+\" value=\"4\">"),
           std::string("<option value=\"false\" selected=\"selected\">false</option>"),
           std::string("name=\"secret_database-url\" value=\"selected\" checked=\"checked\"> database-url"),
           std::string("name=\"secret_api-key\" value=\"selected\"> api-key"),
           "<h3>Active · <code>" + rev.Digest + "</code></h3>",
           "<a href=\"/app/targets/web-dev/configuration/" + rev.Digest + "/export\">Download strict JSON</a>"})
    EXPECT_NE(page.body.find(needle), std::string::npos) << needle << "\n" << page.body;

  // Once the policy stops declaring one of its keys, the record no longer exports.
  world->inventory.configuration_policies[0].environment.pop_back();  // DEBUG
  auto orphan = world->call({"GET", kPage + rev.Digest + "/export"});
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(orphan.body, "configuration record is invalid\n");
}

// None of these cases may stage or record anything. The counts checked after the loop hold the
// whole set to that.
TEST_F(ConfigurationHTTP, RefusalsStageNothing) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;
    std::function<void()> before;
    // An empty logged means the case must produce no error-log line at all.
    std::string logged;  // the hidden cause the error log must show
  };
  // with() adds one field to the required LOG_LEVEL, so each case breaks only that field.
  const std::vector<std::pair<std::string, std::string>> level = {{"environment_LOG_LEVEL", "info"}};
  auto with = [&](std::pair<std::string, std::string> f) {
    auto out = level;
    out.push_back(std::move(f));
    return out;
  };
  std::vector<Case> cases = {
      {"undeclared key", with({"environment_NOPE", "1"}), 400, "configuration contains undeclared fields"},
      {"repeated field", with({"environment_LOG_LEVEL", "debug"}), 400, "configuration contains undeclared fields"},
      {"not an integer", with({"environment_WORKERS", "4.5"}), 400, "configuration value is not an integer"},
      {"integer in another form", with({"environment_WORKERS", "+5"}), 400,
       "configuration is invalid: environment key WORKERS is not declared or is invalid"},
      {"not a boolean", with({"environment_DEBUG", "TRUE"}), 400, "configuration value is not a boolean"},
      {"required absent", {{"environment_GREETING", "hi"}}, 400,
       "configuration is invalid: required environment key LOG_LEVEL is absent"},
      {"not accepted", {{"environment_LOG_LEVEL", "trace"}}, 400,
       "configuration is invalid: environment key LOG_LEVEL: is not one of the accepted values"},
      {"stale base", {{"base_digest", std::string(64, 'f')}, {"environment_LOG_LEVEL", "info"}}, 409,
       "configuration changed; refresh before saving"},
      {"host unreadable", level, 409, "configuration changed; refresh before saving",
       [&] { ASSERT_TRUE(world->sim->SetFault("exit", "1 agent down", "vost-observe-v1")); }, "agent down"},
      {"host refuses", level, 409, "managed host rejected the configuration revision",
       [&] { ASSERT_TRUE(world->sim->SetFault("exit", "1 disk full", "vost-config-v1")); }, "disk full"},
  };
  std::vector<std::string> log;
  errorlog::SetSink([&](std::string_view line) { log.emplace_back(line); });
  for (const auto& c : cases) {
    // Faults from the previous case are cleared first, and base_digest is added unless the case
    // supplies its own.
    ASSERT_TRUE(world->sim->ClearFaults());
    if (c.before) c.before();
    auto fields = c.fields;
    if (std::none_of(fields.begin(), fields.end(), [](auto& f) { return f.first == "base_digest"; }))
      fields.insert(fields.begin(), {"base_digest", base});
    log.clear();
    auto r = world->post_form(kPage, fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body + "\n") << c.name;
    // A line counts only if it is an error entry that contains the case's cause. With an empty
    // cause, any error line makes shown true.
    bool shown = std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.find("\"error\"") != std::string::npos && l.find(c.logged) != std::string::npos;
    });
    EXPECT_EQ(shown, !c.logged.empty()) << c.name;
  }
  errorlog::SetSink({});
  ASSERT_TRUE(world->sim->ClearFaults());

  // With its last argument false, post_form's request is refused 403 with a bare message.
  auto forged = world->post_form(kPage, {{"base_digest", base}, {"environment_LOG_LEVEL", "info"}}, false);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "invalid request\n");
  // The same-origin rule refuses anything but a form post here.
  auto as_json = world->call({"POST", kPage, "{}", "application/json"});
  EXPECT_EQ(as_json.status, 403);
  EXPECT_EQ(world->post_form("/app/targets/nope/configuration/", level).status, 404);

  // After every refusal, the host still holds only its original revision, and the store holds
  // none.
  EXPECT_EQ(staged(), std::vector<std::string>{base}) << "the host holds only its first revision";
  EXPECT_TRUE(world->store->ConfigurationRevisions("web-dev", 10)->empty());

  // A 63-character digest, an unknown 64-character digest, and any digest under an unknown target
  // all get 404.
  for (const std::string& path : {kPage + std::string(63, 'a') + "/export", kPage + std::string(64, 'a') + "/export",
                                  "/app/targets/nope/configuration/" + std::string(64, 'a') + "/export"})
    EXPECT_EQ(world->call({"GET", path}).status, 404) << path;
}

}  // namespace
}  // namespace vost::testing
