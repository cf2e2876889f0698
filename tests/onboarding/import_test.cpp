// Importing a host's receipt: strict decoding, the approved identities, the time window,
// the host key, the pin as OpenSSH writes and reads it, and single use under races.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "onboarding/fixture.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/ssh/known_hosts.hpp"
#include "support/process.hpp"

namespace vost::onboarding {
namespace {

using namespace vost::testing;
namespace fs = std::filesystem;

// Lists the bare file names directly inside one host directory, without recursing, as a set so the
// order is irrelevant; comparing the set with kKeysOnly or kPinned catches a leftover temporary
// file as well as a missing or extra pin.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The deploy and observe key pairs are what a host directory holds before any import; kPinned adds
// only known_hosts, so anything beyond it after an import is a stray file.
const std::set<std::string> kKeysOnly = {"deploy", "deploy.pub", "observe", "observe.pub"};
const std::set<std::string> kPinned = {"deploy", "deploy.pub", "observe", "observe.pub", "known_hosts"};

// Reads at most 1 MiB (1 << 20 bytes); a file that is absent or unreadable yields "<absent>", so
// an equality check fails with a readable value instead of aborting the test.
std::string read(const std::string& path) { return files::read_bounded(path, 1 << 20).value_or("<absent>"); }

// Keeps only the key type and blob of a public key line, so any trailing comment is dropped; the
// import is expected to pin exactly this form.
std::string canonical_of(const std::string& line) {
  auto key = sshclient::ParseAuthorizedKey(line).value();
  return sshclient::AuthorizedKeyText(key.Type, key.Blob);
}

// Covers a successful import from the pin file's exact text and mode through the stored host
// record and audit, then a replay of the same receipt.
TEST(Onboarding, ImportPinsTheHostKeyOnce) {
  OnboardingWorld w;
  auto bundle = w.create("web-1", "127.0.0.1", 2222).value();
  const std::string canonical = canonical_of(host_key_line());
  // The fake clock moves 300 seconds forward and the receipt claims to be made 5 seconds earlier,
  // well inside the 60-second tolerance that ImportRefusesWhatWasNotApproved checks.
  w.seconds += 300;
  auto receipt = receipt_for(bundle, canonical + " root@new-host", w.now() - std::chrono::seconds(5));
  ASSERT_EQ(outcome(w.import(receipt)), "ok");

  // The comment is dropped; the line is what OpenSSH writes for a non-standard port.
  const std::string pinned = w.file("web-1", "known_hosts");
  // Port 2222 is not 22, so the host field is bracketed with the port; the line ends in one
  // newline and carries no comment.
  EXPECT_EQ(read(pinned), "[127.0.0.1]:2222 " + canonical + "\n");
  EXPECT_EQ(mode_of(pinned), 0600u);
  EXPECT_EQ(entries(w.root + "/web-1"), kPinned);
  // ssh-keygen -F exits with status 0 only when it finds an entry for that host in the given file,
  // so this checks the pin with OpenSSH's own lookup.
  auto found = run("/usr/bin/ssh-keygen", {"-F", "[127.0.0.1]:2222", "-f", pinned});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find(canonical), std::string::npos) << found.out;

  auto h = w.console->PendingHost("web-1").value().Host;
  // The receipt digest is the SHA-256 of the encoded receipt; the host record stores it and the
  // audit ID below reuses its first 32 hex characters.
  const std::string digest = crypto::sha256_hex(EncodeReceipt(receipt));
  EXPECT_EQ(h.Status, "receipt_imported");
  EXPECT_EQ(h.HostPublicKey, canonical);
  EXPECT_EQ(h.ReceiptDigest, digest);
  EXPECT_EQ(h.UpdatedAt, w.now());
  auto audits = w.console->Audits(10).value();
  // Two audits exist after one import; the one at index 0 is the import's.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].ID, "aud_" + digest.substr(0, 32));
  EXPECT_EQ(audits[0].Action, "host.onboarding.receipt_imported");
  EXPECT_EQ(audits[0].ResourceID, "web-1");
  EXPECT_EQ(audits[0].Summary, "Pinned the host key and verified the installed Vost and policy identities");

  // Single use: the same receipt again is stale and the pin stays as it is.
  EXPECT_EQ(outcome(w.import(receipt)), "host receipt is stale, expired, or already consumed");
  // The refused replay leaves the pin byte for byte as the first import wrote it, and no third
  // audit appears.
  EXPECT_EQ(read(pinned), "[127.0.0.1]:2222 " + canonical + "\n");
  EXPECT_EQ(w.console->Audits(10).value().size(), 2u);
}

// OpenSSH writes a bare address on port 22 and brackets it with the port otherwise, IPv6
// included; both ssh-keygen and the console's own check find the pin.
TEST(Onboarding, PinsAreWrittenAsOpenSSHLooksThemUp) {
  // host_field is what the pin line must start with: a bare address or name on port 22, and
  // "[address]:port" otherwise; names are lower-cased, so "Web.Example.COM" becomes
  // "web.example.com".
  struct Case {
    std::string id, address;
    int port;
    std::string host_field;
  } cases[] = {
      {"v4-22", "10.0.0.5", 22, "10.0.0.5"},
      {"v6-22", "2001:db8::10", 22, "2001:db8::10"},
      {"v6-2200", "2001:db8::10", 2200, "[2001:db8::10]:2200"},
      {"name-22", "Web.Example.COM", 22, "web.example.com"},
  };
  // One world serves every case; each case uses its own host ID, so the pins do not interfere.
  OnboardingWorld w;
  for (const auto& c : cases) {
    auto bundle = w.create(c.id, c.address, c.port).value();
    auto key = sshclient::ParseAuthorizedKey(host_key_line()).value();
    const std::string canonical = sshclient::AuthorizedKeyText(key.Type, key.Blob);
    ASSERT_EQ(outcome(w.import(receipt_for(bundle, canonical, w.now()), c.id)), "ok");
    const std::string pinned = w.file(c.id, "known_hosts");
    EXPECT_EQ(read(pinned), c.host_field + " " + canonical + "\n");
    auto found = run("/usr/bin/ssh-keygen", {"-F", c.host_field, "-f", pinned});
    EXPECT_EQ(found.status, 0) << c.host_field << found.err;
    // The console's own known_hosts parser must also trust the key when asked with the address and
    // port exactly as created, mixed case included.
    auto known = sshclient::KnownHosts::parse(read(pinned)).value();
    EXPECT_EQ(known.check(c.address, c.port, key.Blob), sshclient::KnownHosts::Verdict::trusted) << c.host_field;
  }
}

// Every refusal below goes through the same pending host web-1 and must leave no pin behind; the
// window edges are tested afterwards.
TEST(Onboarding, ImportRefusesWhatWasNotApproved) {
  OnboardingWorld w;
  auto bundle = w.create().value();
  auto other = w.create("web-2").value();
  const Time created = w.now();
  const std::string key = host_key_line();
  const Receipt good = receipt_for(bundle, key, created);
  const std::string good_bytes = EncodeReceipt(good);
  // Copies the good receipt, applies one change and re-encodes it, so each case differs from the
  // good bytes in only that field.
  auto edit = [&](const std::function<void(Receipt&)>& change) {
    Receipt r = good;
    change(r);
    return EncodeReceipt(r);
  };
  // Splices an extra member in before the closing brace; this relies on the encoded receipt ending
  // in "}".
  auto member = [&](const std::string& json_member) {
    return good_bytes.substr(0, good_bytes.size() - 1) + "," + json_member + "}";
  };
  // Drops one member by parsing the good bytes, erasing the key and encoding again, so the rest
  // stays valid.
  auto without = [&](const char* key) {
    auto v = json::parse(good_bytes).value();
    v.as_object().erase(key);
    return json::encode(v);
  };
  // The explicit length 21 is needed because the literal contains NUL bytes, which would otherwise
  // end the string early.
  const std::string rsa = "ssh-rsa " + encoding::base64(std::string("\0\0\0\7ssh-rsa\0\0\0\1\3\0\0\0\1\1", 21));

  // The string edits count characters: "\"schema_version\":1" is 18 characters; the created_at
  // value begins 14 characters after "\"created_at\":\"" starts, and the 20 replaced characters
  // are a whole-second UTC time. "too large" pads to 65537 bytes, one past 65536.
  struct Case {
    std::string what, bytes, host_id, message;
  } cases[] = {
      {"extra key", member("\"extra\":1"), "web-1", "host receipt is malformed"},
      {"not an object", "[]", "web-1", "host receipt is malformed"},
      {"wrong type", edit([](Receipt&) {}).replace(good_bytes.find("\"schema_version\":1"), 18, "\"schema_version\":\"1\""),
       "web-1", "host receipt is malformed"},
      {"bad time", edit([](Receipt&) {}).replace(good_bytes.find("\"created_at\":\"") + 14, 20, "yesterday"), "web-1",
       "host receipt is malformed"},
      {"trailing data", good_bytes + " {}", "web-1", "host receipt contains trailing data"},
      {"empty", "", "web-1", "host receipt input is invalid"},
      {"too large", good_bytes + std::string(65537 - good_bytes.size(), ' '), "web-1", "host receipt input is invalid"},
      {"bad host id", good_bytes, "Web-1", "host receipt input is invalid"},
      {"unknown host", good_bytes, "web-9", "console store: pending host not found"},
      {"short nonce", edit([](Receipt& r) { r.Nonce.pop_back(); }), "web-1", "host receipt nonce is invalid"},
      {"padded nonce", edit([](Receipt& r) { r.Nonce += "="; }), "web-1", "host receipt nonce is invalid"},
      {"another host's nonce", good_bytes, "web-2", "host receipt does not match the approved bootstrap"},
      {"schema 2", edit([](Receipt& r) { r.SchemaVersion = 2; }), "web-1",
       "host receipt does not match the approved bootstrap"},
      {"other agent", edit([](Receipt& r) { r.VostSHA256[0] = r.VostSHA256[0] == 'a' ? 'b' : 'a'; }), "web-1",
       "host receipt does not match the approved bootstrap"},
      {"upper-case policy digest", edit([](Receipt& r) { for (auto& c : r.PolicySHA256) c = static_cast<char>(std::toupper(c)); }),
       "web-1", "host receipt does not match the approved bootstrap"},
      {"missing version", without("vost_version"), "web-1", "host receipt does not match the approved bootstrap"},
      {"created 61 s ahead", edit([&](Receipt& r) { r.CreatedAt = w.now() + std::chrono::seconds(61); }), "web-1",
       "host receipt is outside the onboarding window"},
      {"created 61 s before", edit([&](Receipt& r) { r.CreatedAt = created - std::chrono::seconds(61); }), "web-1",
       "host receipt is outside the onboarding window"},
      {"no creation time", edit([](Receipt& r) { r.CreatedAt = Time{}; }), "web-1",
       "host receipt is outside the onboarding window"},
      {"rsa host key", edit([&](Receipt& r) { r.HostPublicKey = rsa; }), "web-1",
       "host receipt key is not a canonical Ed25519 host key"},
      {"key with an option", edit([&](Receipt& r) { r.HostPublicKey = "no-pty " + key; }), "web-1",
       "host receipt key is not a canonical Ed25519 host key"},
      {"two keys", edit([&](Receipt& r) { r.HostPublicKey = key + "\n" + key; }), "web-1",
       "host receipt key is not a canonical Ed25519 host key"},
  };
  (void)other;
  // The raw bytes go straight to ImportReceipt, so malformed input reaches the decoder instead of
  // being re-encoded from a Receipt.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(w.service.ImportReceipt({}, kOperator, c.host_id, c.bytes)), c.message) << c.what;
  }
  // Not one refusal leaves a pin or a temporary file in the host directory.
  EXPECT_EQ(entries(w.root + "/web-1"), kKeysOnly) << "no refusal pins anything";
  EXPECT_EQ(w.console->PendingHost("web-1").value().Host.Status, "pending");

  // The window's edges: 60 seconds either way are inside.
  Receipt edge = good;
  // 60 seconds after now is the last accepted future time.
  edge.CreatedAt = w.now() + std::chrono::seconds(60);
  EXPECT_EQ(outcome(w.import(edge)), "ok");
  // This receipt for web-2 sits on the early edge, 60 seconds before the bundle was created.
  Receipt early = receipt_for(other, key, created - std::chrono::seconds(60));
  // 30 * 60 + 1 = 1801 seconds later, one second past the 30-minute expiry, the same receipt is
  // refused.
  w.seconds += 30 * 60 + 1;
  EXPECT_EQ(outcome(w.import(early, "web-2")), "host receipt is outside the onboarding window") << "past the expiry";
}

// At the expiry second the receipt is still inside the window, but the store no longer
// takes it: the pin installed for it is removed again.
TEST(Onboarding, ImportRemovesThePinTheStoreRefused) {
  OnboardingWorld w;
  auto bundle = w.create().value();
  auto receipt = receipt_for(bundle, host_key_line(), w.now());
  // Exactly 1800 seconds later, the expiry second, the window check still passes but the store
  // refuses the record; its message carries the "console store:" prefix.
  w.seconds += 30 * 60;
  EXPECT_EQ(outcome(w.import(receipt)), "console store: host receipt is stale, expired, or already consumed");
  // The pin written for this import is deleted again, leaving only the keys.
  EXPECT_EQ(entries(w.root + "/web-1"), kKeysOnly);
  EXPECT_EQ(w.console->PendingHost("web-1").value().Host.Status, "pending");
}

// An import never replaces or removes a pin or temporary file it did not make: a second
// import that finds the pin in place (the first one's, not yet recorded) leaves it alone.
TEST(Onboarding, ImportNeverTouchesAnotherImportsFiles) {
  OnboardingWorld w;
  auto bundle = w.create().value();
  auto receipt = receipt_for(bundle, host_key_line(), w.now());
  const std::string pinned = w.file("web-1", "known_hosts");
  // write_exclusive refuses to overwrite, so this plants a pin that a concurrent import could have
  // written.
  ASSERT_TRUE(files::write_exclusive(pinned, "[127.0.0.1]:2222 first import\n", 0600));
  auto refused = w.import(receipt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("verified host key could not be installed")) << refused.error().message;
  EXPECT_EQ(read(pinned), "[127.0.0.1]:2222 first import\n");
  // The import's own temporary file has been removed, leaving exactly the planted pin next to the
  // keys.
  EXPECT_EQ(entries(w.root + "/web-1"), kPinned) << "the temporary file is gone";
  EXPECT_EQ(w.console->PendingHost("web-1").value().Host.Status, "pending");

  ASSERT_EQ(::unlink(pinned.c_str()), 0);
  // The temporary file is named after the SHA-256 of the encoded receipt, so retrying the same
  // receipt uses the same name; planting it makes the import find its temporary file already
  // taken.
  const std::string temp = w.file("web-1", ".known_hosts-" + crypto::sha256_hex(EncodeReceipt(receipt)));
  ASSERT_TRUE(files::write_exclusive(temp, "being written\n", 0600));
  EXPECT_TRUE(w.import(receipt).error().message.starts_with("verified host key could not be installed"));
  EXPECT_EQ(read(temp), "being written\n");
  // With its temporary file taken, the import does not create the pin.
  EXPECT_FALSE(fs::exists(pinned));
}

// An import interrupted between its pin and its record leaves the pin while the host is still
// pending: the retry finds exactly the line it would write and completes. Should the record
// then be refused, that pin stays, as it was before the retry.
TEST(Onboarding, ImportCompletesOverItsOwnInterruptedPin) {
  OnboardingWorld w;
  auto bundle = w.create().value();
  auto receipt = receipt_for(bundle, host_key_line(), w.now());
  const std::string pinned = w.file("web-1", "known_hosts");
  // This is byte for byte the line the import would write, as if an earlier import had stopped
  // after pinning.
  const std::string line = "[127.0.0.1]:2222 " + canonical_of(receipt.HostPublicKey) + "\n";
  ASSERT_TRUE(files::write_exclusive(pinned, line, 0600));
  // At the expiry second the store refuses the record, yet the pin, made before this import, is
  // kept.
  w.seconds += 30 * 60;
  EXPECT_EQ(outcome(w.import(receipt)), "console store: host receipt is stale, expired, or already consumed");
  EXPECT_EQ(read(pinned), line);
  // Moving back 60 seconds to 1740 seconds puts the store's window open again, and the retry
  // completes over the existing identical line.
  w.seconds -= 60;
  EXPECT_EQ(outcome(w.import(receipt)), "ok");
  EXPECT_EQ(read(pinned), line);
  EXPECT_EQ(entries(w.root + "/web-1"), kPinned);
  EXPECT_EQ(w.console->PendingHost("web-1").value().Host.Status, "receipt_imported");
}

TEST(OnboardingRace, ConcurrentImportsLeaveExactlyOnePin) {
  OnboardingWorld w;
  auto bundle = w.create().value();
  const std::string key = host_key_line();
  auto receipt = receipt_for(bundle, key, w.now());
  constexpr int kThreads = 8;
  // All threads spin on this flag so their imports start together instead of one after another.
  std::atomic<bool> go{false};
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Each thread writes only its own slot, so results needs no lock.
      results[static_cast<std::size_t>(i)] = outcome(w.import(receipt));
    });
  go = true;
  for (auto& t : threads) t.join();
  // Exactly one of the eight imports wins; every other gets a refusal.
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 1);
  EXPECT_EQ(read(w.file("web-1", "known_hosts")), "[127.0.0.1]:2222 " + canonical_of(key) + "\n");
  EXPECT_EQ(entries(w.root + "/web-1"), kPinned);
  EXPECT_EQ(w.console->PendingHost("web-1").value().Host.Status, "receipt_imported");
}

TEST(Onboarding, ReceiptDecodingIsStrictAndStable) {
  // The input uses a +01:00 offset and a fraction with a trailing zero, and its key text contains
  // angle brackets.
  const std::string text =
      R"({"schema_version":1,"nonce":"n","host_public_key":"k <b>","vost_sha256":"s","vost_version":"v",)"
      R"("vost_commit":"c","vost_go":"g","policy_sha256":"p","bootstrap_sha256":"b",)"
      R"("created_at":"2026-03-05T10:07:00.250+01:00"})";
  auto r = DecodeReceipt(text).value();
  // Decoding converts to UTC: 10:07:00.250+01:00 is 09:07:00.25Z.
  EXPECT_EQ(r.CreatedAt, timefmt::parse_rfc3339("2026-03-05T09:07:00.25Z").value());
  const std::string encoded = EncodeReceipt(r);
  EXPECT_EQ(encoded, R"({"schema_version":1,"nonce":"n","host_public_key":"k \u003cb\u003e","vost_sha256":"s",)"
                     R"("vost_version":"v","vost_commit":"c","vost_go":"g","policy_sha256":"p","bootstrap_sha256":"b",)"
                     R"("created_at":"2026-03-05T09:07:00.25Z"})");
  // Decoding the encoded form gives back an equal receipt.
  EXPECT_EQ(DecodeReceipt(encoded).value(), r);
  EXPECT_EQ(outcome(DecodeReceipt(R"({"Nonce":"n"})")), "host receipt is malformed") << "names are exact";
  EXPECT_EQ(outcome(DecodeReceipt("{")), "host receipt is malformed");
  // An empty object followed by a newline is accepted, unlike the " {}" trailing data refused
  // earlier.
  EXPECT_EQ(outcome(DecodeReceipt("{}\n")), "ok");
}

}  // namespace
}  // namespace vost::onboarding
