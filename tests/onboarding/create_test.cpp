// Creating a pending host: settings, input, the authority directory and its keys, the
// documents and their digests, the record and audit, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "onboarding/fixture.hpp"
#include "onboarding/internal.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "support/process.hpp"

namespace vost::onboarding {
namespace {

using namespace vost::testing;
namespace fs = std::filesystem;

// Hex SHA-256 of a file read under the detail::kMaxBinaryBytes bound; gives the digest the
// bootstrap document must report for the agent binary.
std::string file_sha256(const std::string& path) {
  return crypto::sha256_hex(files::read_bounded(path, detail::kMaxBinaryBytes).value());
}

// A stand-in agent whose "version" prints the given text.
std::string script_agent(const TempDir& dir, const std::string& name, const std::string& body) {
  // Mode 0700 makes the script executable by its owner and not writable by group or others; the
  // body is the script's whole behaviour whatever arguments it gets.
  return dir.write(name, "#!/bin/sh\n" + body + "\n", 0700);
}

TEST(Onboarding, CreateWritesThePrivateAuthorityAndTheBundle) {
  OnboardingWorld w;
  // Modes are set on the files themselves, whatever the umask.
  mode_t old = ::umask(0277);
  // The address is padded with spaces and must be stored trimmed; port 2222 is carried into the
  // record and the bundle unchanged.
  auto bundle = w.create("web-1", "  web-1.example.com ", 2222);
  ::umask(old);
  ASSERT_TRUE(bundle) << bundle.error().message;

  EXPECT_EQ(mode_of(w.root + "/web-1"), 0700u);
  const std::pair<const char*, mode_t> modes[] = {{"deploy", 0600}, {"observe", 0600}, {"deploy.pub", 0644}, {"observe.pub", 0644}};
  for (auto [name, mode] : modes) EXPECT_EQ(mode_of(w.file("web-1", name)), mode) << name;
  // No known_hosts exists until a receipt is imported.
  EXPECT_FALSE(fs::exists(w.file("web-1", "known_hosts")));

  auto stored = w.console->PendingHost("web-1").value();
  const store::PendingHost& h = stored.Host;
  // For each role, the stored line must end in the comment vost-console:web-1:<role>, equal the
  // .pub file minus its newline, and be exactly what ssh-keygen -y derives from the private key.
  for (auto [role, line] : {std::pair{"deploy", &h.DeployPublicKey}, std::pair{"observe", &h.ObservePublicKey}}) {
    std::string comment = std::string("vost-console:web-1:") + role;
    EXPECT_TRUE(line->starts_with("ssh-ed25519 ") && line->ends_with(" " + comment)) << *line;
    EXPECT_EQ(files::read_bounded(w.file("web-1", std::string(role) + ".pub"), 4096).value(), *line + "\n");
    // ssh-keygen loads the private key and derives the same line, comment included.
    auto derived = run("/usr/bin/ssh-keygen", {"-y", "-f", w.file("web-1", role)});
    ASSERT_EQ(derived.status, 0) << derived.err;
    EXPECT_EQ(derived.out, *line + "\n");
    auto listed = run("/usr/bin/ssh-keygen", {"-l", "-f", w.file("web-1", role)});
    EXPECT_TRUE(listed.out.find(" " + comment + " (ED25519)") != std::string::npos) << listed.out << listed.err;
  }
  // The first 80 characters leave out the role-specific comment at the end, so a difference there
  // means the key material itself differs.
  EXPECT_NE(h.DeployPublicKey.substr(0, 80), h.ObservePublicKey.substr(0, 80));

  // The receive policy's digest is taken over its own pretty-printed form: two-space indent and a
  // trailing newline. The same fields reappear, indented one level deeper, inside the bootstrap
  // document.
  const std::string policy =
      "{\n"
      "  \"schema_version\": 2,\n"
      "  \"config_root\": \"/etc/vost/services\",\n"
      "  \"incoming_root\": \"/var/lib/vost/incoming\",\n"
      "  \"shared_lock_file\": \"/run/lock/vost-deploy.lock\"\n"
      "}\n";
  const std::string sha = file_sha256(kAgentSim);
  // The bootstrap must match byte for byte: key order, the agent's digest, version, commit and go
  // as the agent reported them, and both public key lines.
  const std::string bootstrap =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"binary\": {\n"
      "    \"source\": \"/var/tmp/vost-bootstrap/vost\",\n"
      "    \"sha256\": \"" + sha + "\",\n"
      "    \"version\": \"v0.0.0-sim\",\n"
      "    \"commit\": \"" + std::string(40, '0') + "\",\n"
      "    \"go\": \"go1.22.0\"\n"
      "  },\n"
      "  \"deploy_public_key\": \"" + h.DeployPublicKey + "\",\n"
      "  \"observe_public_key\": \"" + h.ObservePublicKey + "\",\n"
      "  \"receive_policy\": {\n"
      "    \"schema_version\": 2,\n"
      "    \"config_root\": \"/etc/vost/services\",\n"
      "    \"incoming_root\": \"/var/lib/vost/incoming\",\n"
      "    \"shared_lock_file\": \"/run/lock/vost-deploy.lock\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(bundle->Bootstrap, bootstrap);
  EXPECT_EQ(h.PolicySHA256, crypto::sha256_hex(policy));
  EXPECT_EQ(h.BootstrapSHA256, crypto::sha256_hex(bootstrap));
  EXPECT_EQ(h.VostSHA256, sha);
  EXPECT_EQ(h.VostVersion, "v0.0.0-sim");
  EXPECT_EQ(h.VostCommit, std::string(40, '0'));
  EXPECT_EQ(h.VostGo, "go1.22.0");

  // The record: trimmed input, the nonce's digest only, thirty minutes to answer.
  EXPECT_EQ(h.Address, "web-1.example.com");
  // The name is the fixture's "Web " + id.
  EXPECT_EQ(h.Name, "Web web-1");
  EXPECT_EQ(h.Port, 2222);
  EXPECT_EQ(h.OperatorID, kOperator);
  EXPECT_EQ(h.Status, "pending");
  EXPECT_EQ(h.CreatedAt, w.now());
  EXPECT_EQ(h.ExpiresAt, w.now() + std::chrono::minutes(30));
  // 43 unpadded base64url characters decode to 32 bytes (43 × 6 = 258 bits, the 2 spare bits
  // dropped); only the SHA-256 of those bytes is stored.
  ASSERT_EQ(bundle->Nonce.size(), 43u);
  const std::string nonce_digest = crypto::sha256_bytes(encoding::decode_base64url(bundle->Nonce).value());
  EXPECT_EQ(stored.NonceDigest, nonce_digest);
  auto audits = w.console->Audits(10).value();
  ASSERT_EQ(audits.size(), 1u);
  // The audit ID is "aud_" plus the first 32 hex characters of the nonce digest, so it differs for
  // each creation.
  EXPECT_EQ(audits[0].ID, "aud_" + encoding::hex(nonce_digest).substr(0, 32));
  EXPECT_EQ(audits[0].ActorID, kOperator);
  EXPECT_EQ(audits[0].Action, "host.onboarding.created");
  EXPECT_EQ(audits[0].ResourceType, "host");
  EXPECT_EQ(audits[0].ResourceID, "web-1");
  EXPECT_EQ(audits[0].Summary, "Created a single-use bounded host bootstrap bundle");

  // The bundle, keys in order, embedding the document as a value.
  EXPECT_EQ(json::encode(bundle->JSON()),
            "{\"schema_version\":1,\"host_id\":\"web-1\",\"address\":\"web-1.example.com\",\"port\":2222,\"nonce\":\"" +
                bundle->Nonce + "\",\"expires_at\":\"" + timefmt::rfc3339(h.ExpiresAt) +
                "\",\"bootstrap\":" + json::encode(json::parse(bootstrap).value()) + "}");
}

TEST(Onboarding, CreateRefusesBadInputAndTakenIdentities) {
  OnboardingWorld w;
  // Invalid inputs all fail with one generic message, whatever the field at fault. The cases cover
  // an address with a space, a prefix length, a backslash, a leading hyphen or an IPv6 zone; an ID
  // in upper case, one character long or starting with a digit; a blank name or an 81-character
  // one; port 0 or 65536; and an empty operator. Port 65535 and padded fields are accepted.
  struct Case {
    CreateInput in;
    bool ok;
  } cases[] = {
      {{"db-1", "DB", "10.0.0.7", kOperator, 22}, true},
      {{"v6-host", "IPv6", "2001:db8::10", kOperator, 2222}, true},
      {{" spaced-1 ", "  Spaced  ", " host.example ", kOperator, 65535}, true},
      {{"bad-addr", "x", "10.0.0.1 /24", kOperator, 22}, false},
      {{"bad-addr", "x", "10.0.0.1/24", kOperator, 22}, false},
      {{"bad-addr", "x", "host\\x", kOperator, 22}, false},
      {{"bad-addr", "x", "-host.example", kOperator, 22}, false},
      {{"bad-addr", "x", "fe80::1%eth0", kOperator, 22}, false},
      {{"Upper", "x", "10.0.0.1", kOperator, 22}, false},
      {{"a", "x", "10.0.0.1", kOperator, 22}, false},
      {{"1host", "x", "10.0.0.1", kOperator, 22}, false},
      {{"no-name", " ", "10.0.0.1", kOperator, 22}, false},
      {{"long-name", std::string(81, 'n'), "10.0.0.1", kOperator, 22}, false},
      {{"port-0", "x", "10.0.0.1", kOperator, 0}, false},
      {{"port-big", "x", "10.0.0.1", kOperator, 65536}, false},
      {{"no-operator", "x", "10.0.0.1", "", 22}, false},
  };
  for (const auto& c : cases) {
    auto b = w.service.Create({}, c.in);
    EXPECT_EQ(outcome(b), c.ok ? "ok" : "host onboarding input is invalid") << c.in.ID << " " << c.in.Address;
  }
  // No refused input leaves a directory, and the padded ID is trimmed before it names its
  // directory.
  EXPECT_FALSE(fs::exists(w.root + "/bad-addr"));
  EXPECT_TRUE(fs::exists(w.root + "/spaced-1/deploy"));

  // The identity is taken once its directory exists, whatever the database says.
  ASSERT_EQ(outcome(w.create("web-1")), "ok");
  const std::string first = files::read_bounded(w.file("web-1", "deploy.pub"), 4096).value();
  // The second attempt is refused before new keys are written over the first.
  EXPECT_EQ(outcome(w.create("web-1")), "host onboarding identity already exists");
  EXPECT_EQ(files::read_bounded(w.file("web-1", "deploy.pub"), 4096).value(), first) << "the first keys are kept";
}

// A directory removed by hand frees the name on disk, but the record still holds it: the
// store refuses, and the directory this call made goes again.
TEST(Onboarding, CreateLeavesNoDirectoryWhenTheStoreRefuses) {
  OnboardingWorld w;
  ASSERT_EQ(outcome(w.create("web-1")), "ok");
  fs::remove_all(w.root + "/web-1");
  // The disk check passes, but the pending record still holds web-1, so the store refuses.
  EXPECT_NE(outcome(w.create("web-1")), "ok");
  EXPECT_FALSE(fs::exists(w.root + "/web-1"));
  // Only the first creation's audit exists; the refused attempt wrote none.
  EXPECT_EQ(w.console->Audits(10).value().size(), 1u);
}

// A creation whose window lapsed without a receipt frees its identifier: the next creation
// replaces its record and its directory (with the debris of an interrupted import), audited.
// A live or imported creation keeps the identifier, and so does a directory with other keys.
TEST(Onboarding, LapsedCreationFreesItsIdentifier) {
  OnboardingWorld w;
  auto first = w.create("web-1").value();
  const std::string first_key = files::read_bounded(w.file("web-1", "deploy.pub"), 4096).value();
  // While the first bundle is live, its ID is reported as awaiting a receipt, and any other ID is
  // free.
  EXPECT_EQ(outcome(w.service.CheckAvailable("web-1")), "host ID is already awaiting its receipt");
  EXPECT_EQ(outcome(w.service.CheckAvailable("web-2")), "ok");
  ASSERT_TRUE(files::write_exclusive(w.file("web-1", "known_hosts"), "[127.0.0.1]:2222 left\n", 0600));
  // Both files must be gone after the replacement, which leaves only the key files.
  ASSERT_TRUE(files::write_exclusive(w.file("web-1", ".known_hosts-" + std::string(64, 'a')), "half\n", 0600));

  // Exactly thirty minutes on, now equals ExpiresAt, and that already counts as lapsed.
  w.seconds += 30 * 60;
  EXPECT_EQ(outcome(w.service.CheckAvailable("web-1")), "ok");
  auto second = w.create("web-1");
  ASSERT_EQ(outcome(second), "ok");
  EXPECT_NE(files::read_bounded(w.file("web-1", "deploy.pub"), 4096).value(), first_key);
  EXPECT_FALSE(fs::exists(w.file("web-1", "known_hosts")));
  // Four entries remain: deploy, observe and their two .pub files.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.root + "/web-1"), fs::directory_iterator()), 4);
  auto stored = w.console->PendingHost("web-1").value();
  EXPECT_EQ(stored.Host.Status, "pending");
  EXPECT_EQ(stored.Host.ExpiresAt, w.now() + std::chrono::minutes(30));
  EXPECT_EQ(stored.NonceDigest, crypto::sha256_bytes(encoding::decode_base64url(second->Nonce).value()));
  std::multiset<std::string> actions;
  const auto audits = w.console->Audits(10).value();
  for (const auto& a : audits) actions.insert(a.Action + " " + a.ResourceID);
  // A multiset, since the test does not assert the order of the audits; the replacement adds its
  // own expired_replaced entry besides the second created.
  EXPECT_EQ(actions, (std::multiset<std::string>{"host.onboarding.created web-1", "host.onboarding.created web-1",
                                                 "host.onboarding.expired_replaced web-1"}));

  // Only the new bundle's receipt is taken; afterwards the identifier stays taken for good.
  const std::string key = host_key_line();
  // The first bundle's nonce no longer matches the stored digest, so its receipt is refused.
  EXPECT_EQ(outcome(w.import(receipt_for(first, key, w.now()))), "host receipt does not match the approved bootstrap");
  ASSERT_EQ(outcome(w.import(receipt_for(*second, key, w.now()))), "ok");
  // A day later the imported host still holds the ID, unlike a lapsed pending one, and its
  // known_hosts survives the refused creation.
  w.seconds += 24 * 3600;
  EXPECT_EQ(outcome(w.service.CheckAvailable("web-1")), "host ID is already onboarded");
  EXPECT_EQ(outcome(w.create("web-1")), "host onboarding identity already exists");
  EXPECT_TRUE(fs::exists(w.file("web-1", "known_hosts")));

  // A directory whose keys are not the lapsed creation's is not this module's to remove.
  ASSERT_EQ(outcome(w.create("web-2")), "ok");
  ASSERT_EQ(::unlink(w.file("web-2", "deploy.pub").c_str()), 0);
  // The .pub file is replaced by an unrelated line, so the directory's keys no longer match the
  // lapsed record's.
  ASSERT_TRUE(files::write_exclusive(w.file("web-2", "deploy.pub"), "ssh-ed25519 AAAA other\n", 0644));
  w.seconds += 30 * 60;
  // Even after web-2's window lapses, the directory is kept and the creation refused.
  EXPECT_EQ(outcome(w.create("web-2")), "host onboarding identity already exists");
  EXPECT_EQ(files::read_bounded(w.file("web-2", "deploy.pub"), 4096).value(), "ssh-ed25519 AAAA other\n");
}

TEST(Onboarding, SettingsAreCheckedBeforeAnything) {
  TempDir tmp;
  const std::string writable = script_agent(tmp, "writable", "exit 0");
  ::chmod(writable.c_str(), 0770);
  const std::string target = script_agent(tmp, "target", "exit 0");
  const std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Not created yet; the root-link case makes the link inside its change, and the test removes it
  // at the end.
  const std::string root_link = tmp.file("root-link");

  struct Case {
    const char* what;
    std::function<void(OnboardingWorld&)> change;
    std::string check;  // Check's answer; Create and ImportReceipt answer the same for the settings
  } cases[] = {
      {"valid", [](OnboardingWorld&) {}, "ok"},
      {"root 0750", [](OnboardingWorld& w) { ::chmod(w.root.c_str(), 0750); },
       "onboarding root must be a private regular directory"},
      {"root missing", [](OnboardingWorld& w) { w.service.Root += "/absent"; },
       "onboarding root must be a private regular directory"},
      {"root a link", [&](OnboardingWorld& w) {
         ::symlink(w.root.c_str(), root_link.c_str());
         w.service.Root = root_link;
       }, "onboarding root must be a private regular directory"},
      {"root relative", [](OnboardingWorld& w) { w.service.Root = "onboarding"; }, "onboarding authority is incomplete"},
      {"root unclean", [](OnboardingWorld& w) { w.service.Root += "/"; }, "onboarding authority is incomplete"},
      {"no store", [](OnboardingWorld& w) { w.service.Store = nullptr; }, "onboarding authority is incomplete"},
      {"no binary", [](OnboardingWorld& w) { w.service.VostBinary.clear(); }, "onboarding authority is incomplete"},
      {"binary writable by group", [&](OnboardingWorld& w) { w.service.VostBinary = writable; },
       "Vost binary must be a bounded non-writable regular file"},
      {"binary a link", [&](OnboardingWorld& w) { w.service.VostBinary = link; },
       "Vost binary must be a bounded non-writable regular file"},
      {"binary a directory", [&](OnboardingWorld& w) { w.service.VostBinary = tmp.path(); },
       "Vost binary must be a bounded non-writable regular file"},
      {"binary missing", [&](OnboardingWorld& w) { w.service.VostBinary = tmp.file("absent"); },
       "Vost binary must be a bounded non-writable regular file"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh world, so no change carries over into the next.
    OnboardingWorld w;
    c.change(w);
    EXPECT_EQ(outcome(w.service.Check()), c.check) << c.what;
    // Binary cases go through Check only, and the valid case needs no further call.
    if (c.check == "ok" || c.check.starts_with("Vost binary")) continue;
    EXPECT_EQ(outcome(w.create()), c.check) << c.what;
    // The settings are refused before the receipt is parsed, so even "{}" gets the settings
    // message.
    EXPECT_EQ(outcome(w.service.ImportReceipt({}, kOperator, "web-1", "{}")), c.check) << c.what;
  }
  ::unlink(root_link.c_str());
}

TEST(Onboarding, AgentVersionIsCheckedAsTheContractSays) {
  const std::string sha(64, 'a');
  const std::string commit(40, 'c');
  // Refused: a Date that is not a string, an unknown field, one name given twice in different
  // case, a version without its leading v, an upper-case or 39-character commit, go2.0, a second
  // value after the object, an array, and empty output. Accepted: a trailing newline, field names
  // in any case, and no Date.
  struct Case {
    std::string output;
    bool ok;
  } cases[] = {
      {R"({"Version":"v1.2.3","Commit":")" + commit + R"(","Date":"2026-01-01T00:00:00Z","Go":"go1.22.1"})" "\n", true},
      // Names are matched without regard to case; Date may be anything or absent.
      {R"({"version":"v1","COMMIT":")" + commit + R"(","go":"go1.21"})", true},
      {R"({"Version":"v1","Commit":")" + commit + R"(","Go":"go1.21","Date":7})", false},
      {R"({"Version":"v1","Commit":")" + commit + R"(","Go":"go1.21","Extra":""})", false},
      {R"({"Version":"v1","version":"v2","Commit":")" + commit + R"(","Go":"go1.21"})", false},
      {R"({"Version":"1.2.3","Commit":")" + commit + R"(","Go":"go1.21"})", false},
      {R"({"Version":"v1","Commit":")" + std::string(40, 'C') + R"(","Go":"go1.21"})", false},
      {R"({"Version":"v1","Commit":")" + commit.substr(1) + R"(","Go":"go1.21"})", false},
      {R"({"Version":"v1","Commit":")" + commit + R"(","Go":"go2.0"})", false},
      {R"({"Version":"v1","Commit":")" + commit + R"(","Go":"go1.21"} {})", false},
      {R"(["v1"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto id = detail::decode_version(c.output, sha);
    EXPECT_EQ(outcome(id), c.ok ? "ok" : "Vost binary identity is invalid") << c.output;
  }
  // cases[1] is the lower- and upper-case variant. Source is a fixed path, not taken from the
  // agent's output.
  auto id = detail::decode_version(cases[1].output, sha).value();
  EXPECT_EQ(id.Version, "v1");
  EXPECT_EQ(id.Go, "go1.21");
  EXPECT_EQ(id.Source, "/var/tmp/vost-bootstrap/vost");

  // A failing or chatty agent is unavailable: refused at start already, and nothing is created.
  TempDir tmp;
  // A nonzero exit and 5000 bytes of spaces both count as unavailable. Valid JSON missing Commit
  // and Go counts as invalid.
  const std::pair<std::string, std::string> runs[] = {
      {"exit 3", "Vost binary identity is unavailable"},
      {"head -c 5000 /dev/zero | tr '\\0' ' '", "Vost binary identity is unavailable"},
      {"echo '{\"Version\":\"v1\"}'", "Vost binary identity is invalid"},
  };
  int n = 0;
  for (const auto& [body, message] : runs) {
    OnboardingWorld w;
    w.service.VostBinary = script_agent(tmp, "agent" + std::to_string(n++), body);
    EXPECT_EQ(outcome(w.service.Check()), message) << body;
    EXPECT_EQ(outcome(w.create()), message) << body;
    // Create refused before making the host directory.
    EXPECT_FALSE(fs::exists(w.root + "/web-1"));
  }
}

}  // namespace
}  // namespace vost::onboarding
