// Host onboarding through the console's whole handler: creation approved with a passkey over
// the console binding, the receipt form, the hosts and audits pages, and a created host that
// is then reached over SSH with nothing but the generated files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "configuration/console_fixture.hpp"
#include "onboarding/host_side.hpp"
#include "platform/files.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/timefmt.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The agent simulator stands in for the binary that onboarding records for the host.
inline const std::string kAgentSim = VOST_BINARY_DIR + "/tools/agent-sim/vost-agent-sim";
// This is both the Location of a successful import and the only notice text the hosts page shows,
// as the forged-message test checks.
constexpr const char* kImported = "/app/hosts/?message=Receipt+verified+and+host+key+pinned";

// A creation request with port 2222 unless told otherwise, and the name "Web " followed by the id.
bj::object host_request(const std::string& id, const std::string& address = "127.0.0.1", std::int64_t port = 2222) {
  return {{"id", id}, {"name", "Web " + id}, {"address", address}, {"port", port}};
}

// The bundle as the browser received it, in the form the host side reads.
onboarding::Bundle bundle_of(const Response& finish) {
  bj::value v = finish.json();
  const auto& b = v.as_object().at("bundle").as_object();
  onboarding::Bundle out;
  out.HostID = std::string(b.at("host_id").as_string());
  out.Nonce = std::string(b.at("nonce").as_string());
  out.Bootstrap = json::encode(b.at("bootstrap"));
  return out;
}

class HostsWorld : public ConsoleWorld {
 public:
  HostsWorld() : ConsoleWorld({{"web-dev", "web", "development"}}) {
    // mkdir's mode is masked by the umask, and the directory may already exist. The chmod makes
    // the root exactly 0700 in either case.
    root = pw.dir.file("onboarding");
    ::mkdir(root.c_str(), 0700);
    ::chmod(root.c_str(), 0700);
    onboarding.Root = root;
    onboarding.VostBinary = kAgentSim;
    onboarding.Store = store.get();
    // Onboarding reads the test clock, so pw.advance moves the receipt window and the expiry of
    // pending hosts.
    onboarding.Now = pw.clock();
    // Approvals need the operator's second passkey.
    EXPECT_TRUE(pw.add(uid, backup));
  }

  // Passing with_csrf false sends the call without the request token, which the refusal tests use.
  Response begin(const bj::value& request, bool with_csrf = true) {
    return call({"POST", "/api/hosts/create/begin", json::encode(request), "application/json", "operator", with_csrf});
  }
  // Finishes with the operator's assertion over the ceremony of begun, sending request.
  Response finish(const Response& begun, const bj::value& request, bool with_csrf = true) {
    bj::value v = begun.json();
    const auto& ceremony = v.as_object().at("ceremony").as_object();
    authwebauthn::BeginResult b{std::string(ceremony.at("ceremony_token").as_string()),
                                json::encode(ceremony.at("public_key")), {}};
    bj::object body{{"request", request},
                    {"ceremony_token", b.CeremonyToken},
                    {"credential", json::parse(PasskeyWorld::asserted(b, key, uid)).value()}};
    return call({"POST", "/api/hosts/create/finish", json::encode(body), "application/json", "operator", with_csrf});
  }
  // Finishes with the normalised request that begin echoed, not the one sent. A refused begin is
  // returned as it is.
  Response create(const bj::object& request) {
    auto begun = begin(request);
    if (begun.status != 200) return begun;
    return finish(begun, begun.json().as_object().at("request"));
  }
  Response import(const std::string& host_id, const onboarding::Receipt& r) {
    return post_form("/app/hosts/receipt/", {{"host_id", host_id}, {"receipt", onboarding::EncodeReceipt(r)}});
  }
  // Onboarding writes each host's files under root/host_id/, for example root/web-1/known_hosts.
  std::string file(const std::string& host_id, const std::string& name) const { return root + "/" + host_id + "/" + name; }

  std::string root;
  // This is the second passkey that the constructor registers, because approvals require it.
  authwebauthn::testing::SoftAuthenticator backup = PasskeyWorld::authenticator();
};

TEST(HostOnboarding, CreateImportAndThePagesThatShowIt) {
  HostsWorld w;
  // The id and name carry outer spaces; begin echoes them trimmed, as "web-1" and "Web one".
  auto begun = w.begin(bj::object{{"id", " web-1 "}, {"name", " Web one "}, {"address", "127.0.0.1"}, {"port", 2222}});
  ASSERT_EQ(begun.status, 200) << begun.body;
  const bj::value begun_json = begun.json();
  const auto& answer = begun_json.as_object();
  // The answer has exactly two members, and ceremony comes first.
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin()->key(), "ceremony");
  EXPECT_EQ(json::encode(answer.at("request")), R"({"id":"web-1","name":"Web one","address":"127.0.0.1","port":2222})");

  auto created = w.finish(begun, answer.at("request"));
  ASSERT_EQ(created.status, 200) << created.body;
  const bj::value created_json = created.json();
  const auto& bundle = created_json.as_object().at("bundle").as_object();
  EXPECT_EQ(bundle.at("host_id").as_string(), "web-1");
  EXPECT_EQ(bundle.at("nonce").as_string().size(), 43u);
  // The observe key file exists as soon as the creation finishes, before any receipt.
  EXPECT_TRUE(fs::exists(w.file("web-1", "observe")));

  auto pending = w.call({"GET", "/app/hosts/"});
  ASSERT_EQ(pending.status, 200);
  EXPECT_NE(pending.body.find("<p class=\"eyebrow\">pending</p>\n        <h3>Web one</h3>"), std::string::npos) << pending.body;
  EXPECT_NE(pending.body.find("<code>127.0.0.1:2222</code>"), std::string::npos);
  // The inventory's own host, with the observer's address and port.
  EXPECT_NE(pending.body.find("<p class=\"eyebrow\">managed authority</p>"), std::string::npos);
  // The inventory's host is the shared simulator, so its observer port is shown.
  EXPECT_NE(pending.body.find("<code>127.0.0.1:" + std::to_string(w.sim->port()) + "</code>"), std::string::npos);
  EXPECT_NE(pending.body.find("<meta name=\"csrf-token\""), std::string::npos);
  EXPECT_NE(pending.body.find("<a href=\"/app/hosts/\" aria-current=\"page\">Hosts</a>"), std::string::npos);

  const std::string host_key = host_key_line();
  // The receipt is dated now and imported 5 seconds later, well inside the window.
  auto receipt = receipt_for(bundle_of(created), host_key, w.pw.now());
  w.pw.advance(5);
  auto imported = w.import("web-1", receipt);
  EXPECT_EQ(imported.status, 303) << imported.body;
  EXPECT_EQ(imported.headers.get("Location"), kImported);
  const std::string pin = files::read_bounded(w.file("web-1", "known_hosts"), 4096).value_or("");
  EXPECT_EQ(pin, "[127.0.0.1]:2222 " + host_key.substr(0, host_key.rfind(' ')) + "\n");

  // A second import of the same receipt is refused and the pin stays; the page says why and
  // keeps what was pasted.
  auto again = w.import("web-1", receipt);
  // A refused import answers 200 with the form and a notice, instead of redirecting.
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("<p class=\"notice\" role=\"status\">Receipt not imported: the host is no longer pending "
                            "or its window has passed</p>"),
            std::string::npos)
      << again.body;
  EXPECT_NE(again.body.find("name=\"host_id\" type=\"text\" maxlength=\"63\" required autocomplete=\"off\" "
                            "value=\"web-1\">"),
            std::string::npos);
  // An empty textarea would end in the attribute followed directly by the closing tag, so the
  // absence of that shows the pasted receipt was written back.
  EXPECT_EQ(again.body.find("spellcheck=\"false\"></textarea>"), std::string::npos) << "the receipt is kept";
  EXPECT_EQ(files::read_bounded(w.file("web-1", "known_hosts"), 4096).value_or(""), pin);

  auto shown = w.call({"GET", kImported});
  EXPECT_NE(shown.body.find("<p class=\"notice\" role=\"status\">Receipt verified and host key pinned</p>"), std::string::npos);
  EXPECT_NE(shown.body.find("<p class=\"eyebrow\">receipt_imported</p>"), std::string::npos);

  auto audits = w.call({"GET", "/app/audits/"});
  ASSERT_EQ(audits.status, 200);
  auto first = audits.body.find("host.onboarding.receipt_imported");
  auto second = audits.body.find("host.onboarding.created");
  // The import happened after the creation, so the newest-first order puts it first.
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << "newest first";
  EXPECT_NE(audits.body.find("<code>host:web-1</code>"), std::string::npos);
  EXPECT_NE(audits.body.find("<code>" + w.uid + "</code>"), std::string::npos);
  // The audits page is read-only: it has no request token and no passkey script.
  EXPECT_EQ(audits.body.find("csrf-token"), std::string::npos) << "stylesheet only";
  EXPECT_EQ(audits.body.find("passkeys.js"), std::string::npos);
  EXPECT_NE(audits.body.find(">Audit chain intact"), std::string::npos);

  // The creation's passkey approval is kept with the pending host.
  auto raw = sqlite::Connection::open(w.pw.path).value();
  std::int64_t kept = 0;
  ASSERT_TRUE(raw->first("SELECT count(*) FROM vc_approval_evidence WHERE kind = 'host' AND subject_id = 'web-1'", {},
                         [&](const sqlite::Row& r) { kept = r.integer(0); }));
  EXPECT_EQ(kept, 1);

  // A row rewritten in the file behind the triggers' back shows on the page.
  ASSERT_TRUE(raw->exec("DROP TRIGGER vc_audit_no_update; "
                        "UPDATE vc_audit_events SET summary = 'nothing' WHERE action = 'host.onboarding.created'"));
  auto tampered = w.call({"GET", "/app/audits/"});
  EXPECT_NE(tampered.body.find(">Audit chain broken: console record "), std::string::npos);
  EXPECT_NE(tampered.body.find(" is altered. Run vost-console admin audit-verify.<"), std::string::npos);
}

TEST(HostOnboarding, CreationRefusals) {
  HostsWorld w;
  // Without the request token, the call is refused before the body is read.
  auto no_token = w.begin(host_request("web-1"), false);
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(no_token.error(), "invalid request token");

  struct Case {
    const char* name;
    bj::value body;
    std::string error;
  };
  // Shape errors (not an object, an unknown member, a port given as text) give one message. A
  // member that is absent is left empty and fails the field rules, which give another message.
  const Case begins[] = {
      {"not an object", bj::array{}, "invalid host request"},
      {"unknown member", bj::object{{"id", "web-1"}, {"name", "W"}, {"address", "h"}, {"port", 22}, {"role", "x"}},
       "invalid host request"},
      {"port as text", bj::object{{"id", "web-1"}, {"name", "W"}, {"address", "h"}, {"port", "22"}}, "invalid host request"},
      // A missing member is left empty, and an empty field fails normalisation.
      {"no port", bj::object{{"id", "web-1"}, {"name", "W"}, {"address", "h"}}, "host fields are invalid"},
      {"address with a space", host_request("web-1", "a b"), "host fields are invalid"},
      {"address with a slash", host_request("web-1", "a/b"), "host fields are invalid"},
      {"port out of range", host_request("web-1", "h", 65536), "host fields are invalid"},
  };
  for (const auto& c : begins) {
    auto r = w.begin(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // The finish call forms the binding again from its own request: any change fails the approval.
  auto begun = w.begin(host_request("web-1"));
  ASSERT_EQ(begun.status, 200);
  auto changed = w.finish(begun, host_request("web-2"));
  EXPECT_EQ(changed.status, 401);
  EXPECT_EQ(changed.error(), "host approval failed");
  EXPECT_FALSE(fs::exists(w.file("web-2", "observe")));
  auto spent = w.finish(begun, host_request("web-1"));
  EXPECT_EQ(spent.status, 401) << "the ceremony was consumed";

  begun = w.begin(host_request("web-1"));
  // A request at finish that breaks the field rules is refused with 400 "host request changed"
  // rather than 401.
  auto invalid = w.finish(begun, host_request("web-1", "a b"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.error(), "host request changed");
  // Without a credential member, the body is refused as invalid before any ceremony is looked up.
  auto no_credential = w.call({"POST", "/api/hosts/create/finish",
                               json::encode(bj::object{{"request", host_request("web-1")}, {"ceremony_token", "x"}}),
                               "application/json"});
  EXPECT_EQ(no_credential.status, 400);
  EXPECT_EQ(no_credential.error(), "invalid host approval");
  EXPECT_EQ(w.finish(w.begin(host_request("web-1")), host_request("web-1"), false).status, 403);

  // Only the session's operator can approve, and only one who holds the required passkeys.
  auto other = PasskeyWorld::authenticator();
  w.sign_up("solo", other);
  auto solo = w.call({"POST", "/api/hosts/create/begin", json::encode(host_request("web-1")), "application/json", "solo"});
  EXPECT_EQ(solo.status, 409);
  EXPECT_EQ(solo.error(), "host approval is unavailable");
  begun = w.begin(host_request("web-1"));
  bj::value ceremony = begun.json().as_object().at("ceremony");
  authwebauthn::BeginResult b{std::string(ceremony.as_object().at("ceremony_token").as_string()),
                              json::encode(ceremony.as_object().at("public_key")), {}};
  // The assertion is valid for the operator, but it is sent in solo's session, so the approval is
  // refused and no key files appear.
  auto foreign = w.call({"POST", "/api/hosts/create/finish",
                         json::encode(bj::object{{"request", host_request("web-1")},
                                                 {"ceremony_token", b.CeremonyToken},
                                                 {"credential", json::parse(PasskeyWorld::asserted(b, w.key, w.uid)).value()}}),
                         "application/json", "solo"});
  EXPECT_EQ(foreign.status, 401) << "another operator's session cannot spend this approval";
  EXPECT_FALSE(fs::exists(w.file("web-1", "observe")));

  // A ceremony begun while the identifier was free, finished after another creation took it.
  auto raced = w.begin(host_request("web-1"));
  ASSERT_EQ(raced.status, 200);
  ASSERT_EQ(w.create(host_request("web-1")).status, 200);
  auto twice = w.finish(raced, raced.json().as_object().at("request"));
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "host bootstrap bundle could not be created");
}

// The text of the first element opened by open_tag, with the writer's escapes undone.
std::string element_text(const std::string& html, const std::string& open_tag, const std::string& close_tag) {
  auto start = html.find(open_tag);
  if (start == std::string::npos) return "";
  start += open_tag.size();
  std::string raw = html.substr(start, html.find(close_tag, start) - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    bool replaced = false;
    for (auto [entity, c] : {std::pair{"&#34;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}}) {
      if (raw.compare(i, std::strlen(entity), entity) == 0) {
        out += c;
        i += std::strlen(entity);
        replaced = true;
        break;
      }
    }
    if (!replaced) out += raw[i++];
  }
  return out;
}

// A host identifier is refused before any passkey is spent on it while a creation of it waits
// for its receipt, once it is onboarded, or while the inventory names it; a lapsed one is
// free again.
TEST(HostOnboarding, TakenIdentifiersAreRefusedBeforeTheCeremony) {
  HostsWorld w;
  ASSERT_EQ(w.create(host_request("web-1")).status, 200);
  struct Case {
    std::string id, error;
  } taken[] = {
      {"web-1", "host ID is already awaiting its receipt"},
      {w.inventory.hosts[0].id, "host ID is already in the inventory"},
  };
  // Each refusal comes at begin, and its JSON has no ceremony member, so no passkey is asked for.
  for (const auto& c : taken) {
    auto r = w.begin(host_request(c.id));
    EXPECT_EQ(r.status, 409) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
    EXPECT_FALSE(r.json().as_object().contains("ceremony"));
  }

  // After 30 minutes the pending web-1 has lapsed and can be created again. Once its receipt is
  // imported, a further 30 minutes does not free it, because onboarded ids stay taken.
  w.pw.advance(30 * 60);
  auto again = w.create(host_request("web-1"));
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(w.import("web-1", receipt_for(bundle_of(again), host_key_line(), w.pw.now())).status, 303);
  w.pw.advance(30 * 60);
  auto onboarded = w.begin(host_request("web-1"));
  EXPECT_EQ(onboarded.status, 409);
  EXPECT_EQ(onboarded.error(), "host ID is already onboarded");
}

// After the receipt the page shows the inventory entry to add; it is a valid inventory host
// pointing at the files onboarding wrote, and it goes once the inventory names the host.
TEST(HostOnboarding, ImportedHostShowsItsInventoryEntry) {
  HostsWorld w;
  // IPv6 addresses are written in brackets with their port, but the target in the entry
  // ("vost-observe@2001:db8::10") has no brackets.
  auto created = w.create(host_request("web-1", "2001:db8::10", 2222));
  ASSERT_EQ(created.status, 200) << created.body;
  auto pending = w.call({"GET", "/app/hosts/"}).body;
  EXPECT_NE(pending.find("<code>[2001:db8::10]:2222</code>"), std::string::npos) << "IPv6 endpoints are bracketed";
  EXPECT_EQ(pending.find("data-inventory-entry"), std::string::npos) << "nothing to add before the receipt";
  ASSERT_EQ(w.import("web-1", receipt_for(bundle_of(created), host_key_line(), w.pw.now())).status, 303);

  auto page = w.call({"GET", "/app/hosts/"}).body;
  const std::string entry = element_text(page, "<pre data-inventory-entry>", "</pre>");
  auto host = json::parse(entry);
  ASSERT_TRUE(host && host->is_object()) << entry;
  EXPECT_TRUE(entry.starts_with("{\n  \"id\": \"web-1\",\n")) << entry;
  const auto& observe = host->as_object().at("observe").as_object();
  EXPECT_EQ(observe.at("target").as_string(), "vost-observe@2001:db8::10");
  EXPECT_EQ(observe.at("known_hosts").as_string(), w.file("web-1", "known_hosts"));
  EXPECT_EQ(observe.at("identity").as_string(), w.file("web-1", "observe"));
  EXPECT_EQ(host->as_object().at("deploy").as_object().at("identity").as_string(), w.file("web-1", "deploy"));
  EXPECT_NE(page.find("then reload the console"), std::string::npos);

  // Added with a target, it passes every inventory rule.
  bj::object doc{
      {"schema_version", 2},
      {"package_sources", bj::array{bj::object{{"id", "shop"}, {"base_url", "https://f.example"}, {"token_file", "/t"},
                                               {"owner", "o"}, {"repository", "r"}}}},
      {"configuration_policies",
       bj::array{bj::object{{"id", "api"}, {"environment", bj::array{}}, {"secret_references", bj::array{}}}}},
      {"hosts", bj::array{*host}},
      {"targets", bj::array{bj::object{{"id", "api-new"}, {"host_id", "web-1"}, {"service", "api"},
                                       {"environment", "staging"}, {"package_source_id", "shop"},
                                       {"activation_policy", "trusted_ci"}, {"package", "api"},
                                       {"artifact_pattern", "api-{version}.tgz"}, {"manifest_name", "m.json"},
                                       {"configuration_policy", "api"}}}}};
  auto parsed = inventory::Parse(json::encode(doc));
  ASSERT_TRUE(parsed) << parsed.error().message;

  // Once the inventory names web-1, the page stops offering the entry.
  w.inventory.hosts.push_back(parsed->hosts[0]);
  EXPECT_EQ(w.call({"GET", "/app/hosts/"}).body.find("data-inventory-entry"), std::string::npos);
}

// Only the console's own notices are shown; anything else in the link is ignored.
TEST(HostOnboarding, OnlyTheConsolesNoticesAreShown) {
  HostsWorld w;
  EXPECT_NE(w.call({"GET", kImported}).body.find("role=\"status\">Receipt verified and host key pinned</p>"),
            std::string::npos);
  // Other text, the right text with a trailing space, and text carrying an encoded NUL all fail to
  // match the console's notice exactly, so none is shown.
  for (const char* forged : {"/app/hosts/?message=Your+passkey+expired%2C+call+us",
                             "/app/hosts/?message=Receipt+verified+and+host+key+pinned+",
                             "/app/hosts/?message=Candidate+staged%00"}) {
    auto page = w.call({"GET", forged});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("role=\"status\">"), std::string::npos) << forged;
  }
}

TEST(HostOnboarding, ReceiptFormRulesAndTheWindow) {
  HostsWorld w;
  auto created = w.create(host_request("web-1"));
  ASSERT_EQ(created.status, 200) << created.body;
  const auto receipt = receipt_for(bundle_of(created), host_key_line(), w.pw.now());
  const std::string text = onboarding::EncodeReceipt(receipt);

  // A forged token gets a plain-text 403 rather than the form page.
  auto forged = w.post_form("/app/hosts/receipt/", {{"csrf", "forged"}, {"host_id", "web-1"}, {"receipt", text}}, false);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "invalid request\n");
  // An extra field, a repeated host_id and a missing receipt each give the same plain 400 message.
  for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"host_id", "web-1"}, {"receipt", text}, {"note", "x"}},
           {{"host_id", "web-1"}, {"host_id", "web-1"}, {"receipt", text}},
           {{"host_id", "web-1"}}}) {
    auto r = w.post_form("/app/hosts/receipt/", fields);
    EXPECT_EQ(r.status, 400) << fields.size();
    EXPECT_EQ(r.body, "receipt contains undeclared fields\n");
  }
  // Refusals show the page again with why, each in fixed words.
  auto other = w.import("web-2", receipt);
  EXPECT_NE(other.body.find("Receipt not imported: "), std::string::npos) << "another host's receipt";

  // Past the 30-minute window the receipt is refused and the page calls the host expired.
  w.pw.advance(31 * 60);
  EXPECT_NE(w.import("web-1", receipt).body.find(
                "Receipt not imported: the host is no longer pending or its window has passed"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(w.file("web-1", "known_hosts")));
  EXPECT_NE(w.call({"GET", "/app/hosts/"}).body.find("<p class=\"eyebrow\">expired</p>"), std::string::npos);
}

TEST(HostOnboarding, PagesAnswer503WithoutTheirList) {
  HostsWorld w;
  // With the store closed, both pages answer 503 with plain text rather than showing an empty
  // list.
  w.store->Close();
  auto hosts = w.call({"GET", "/app/hosts/"});
  EXPECT_EQ(hosts.status, 503);
  EXPECT_EQ(hosts.body, "host onboarding state unavailable\n");
  auto audits = w.call({"GET", "/app/audits/"});
  EXPECT_EQ(audits.status, 503);
  EXPECT_EQ(audits.body, "audit history unavailable\n");
}

// The bundle's keys installed on a simulated host, its host key in the receipt: after the
// import the console observes it through the generated identity and the pinned key alone.
class HostOnboardingSSH : public ::testing::TestWithParam<SimulatedHost::Launcher> {};

// Skips when this launcher is not available on the machine.
TEST_P(HostOnboardingSSH, ImportedHostIsObservedWithThePinnedKey) {
  if (auto why = SimulatedHost::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  HostsWorld w;
  auto host = SimulatedHost::Start({.launcher = GetParam(), .targets = {{"web-new", "web"}}, .id = "new-1"});
  ASSERT_TRUE(host) << host.error().message;
  auto sim = std::move(*host);

  auto created = w.create(host_request("new-1", "127.0.0.1", sim->port()));
  ASSERT_EQ(created.status, 200) << created.body;
  // Installs the generated public keys where the simulated host looks for authorized keys, one
  // file per role.
  for (const char* role : {"observe", "deploy"})
    ASSERT_TRUE(files::write_atomic(sim->dir() + "/authorized_keys/vost-" + role,
                                    files::read_bounded(w.file("new-1", std::string(role) + ".pub"), 4096).value(), 0644));
  const bool sshd = GetParam() == SimulatedHost::Launcher::sshd;
  // The host key file is named differently for each launcher, and trailing newlines are stripped
  // before the key goes into the receipt.
  std::string host_key = files::read_bounded(sim->dir() + (sshd ? "/ssh_host_key.pub" : "/host_key.pub"), 4096).value();
  while (!host_key.empty() && host_key.back() == '\n') host_key.pop_back();
  ASSERT_EQ(w.import("new-1", receipt_for(bundle_of(created), host_key, w.pw.now())).status, 303);

  inventory::Host managed;
  managed.id = "new-1";
  managed.name = "New";
  // The host is assembled by hand from the onboarding files alone: the pin and the two generated
  // private keys.
  managed.observe = {"vost-observe@127.0.0.1", sim->port(), w.file("new-1", "known_hosts"), w.file("new-1", "observe")};
  managed.deploy = {"vost-deploy@127.0.0.1", sim->port(), w.file("new-1", "known_hosts"), w.file("new-1", "deploy")};
  auto observed = host::Client{}.Observe({}, managed, "web-new");
  EXPECT_TRUE(observed) << observed.error().message;

  if (sshd) {
    // OpenSSH's own client accepts the pin and the private key as written.
    auto ssh = run("/usr/bin/ssh", {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                    "-o", "UserKnownHostsFile=" + w.file("new-1", "known_hosts"), "-o",
                                    "IdentitiesOnly=yes", "-i", w.file("new-1", "observe"), "-p",
                                    std::to_string(sim->port()), "vost-observe@127.0.0.1", "vost-observe-v1",
                                    "reconcile-target", "web-new"});
    EXPECT_EQ(ssh.status, 0) << ssh.err;
    EXPECT_NE(ssh.out.find("\"consistent\""), std::string::npos) << ssh.out;
  }
}

// The test names come from SimulatedHost::Name for each launcher.
INSTANTIATE_TEST_SUITE_P(Launchers, HostOnboardingSSH,
                         ::testing::Values(SimulatedHost::Launcher::ssh_sim, SimulatedHost::Launcher::sshd),
                         [](const auto& info) { return std::string(SimulatedHost::Name(info.param)); });

}  // namespace
}  // namespace vost::testing
