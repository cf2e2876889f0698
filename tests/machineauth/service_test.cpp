// Machine credentials against a real console store: the token's exact form, what is stored,
// and every way authentication is refused with the one message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inventory/inventory.hpp"
#include "machineauth/machineauth.hpp"
#include "platform/crypto.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::machineauth {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

class MachineCredentials : public ::testing::Test {
 protected:
  // The accounts store and the console store are both opened on the same database file. Now is a
  // lambda over this, so a test moves the service's clock just by assigning to the fixture's now
  // field.
  void SetUp() override {
    accounts = authsqlite::Open(db).value();
    store = store::Open(db).value();
    service.Store = store.get();
    service.Now = [this] { return now; };
  }
  // Closes the stores in the reverse of the order SetUp opened them.
  void TearDown() override {
    store->Close();
    accounts->Close();
  }

  // Each call increments made_ before building the name, so credentials are named ci-1, ci-2, and
  // so on. Each one has actor "root-local" and the single target grant "web-dev". On failure the
  // EXPECT records the error and a default Created is returned, so the calling test goes on with
  // an empty token rather than stopping.
  Created make(Texts scopes = {"services:read"}, std::chrono::nanoseconds lifetime = 1h) {
    // Names are unique.
    auto made = service.CreateAuthorized("root-local", lifetime, "ci-" + std::to_string(++made_), scopes, {"web-dev"});
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or(Created{});
  }

  testing::TempDir dir;
  std::string db = dir.file("console.db");
  std::unique_ptr<authsqlite::Store> accounts;
  std::unique_ptr<store::Store> store;
  Service service;
  // 1'800'000'000 Unix seconds renders as 2027-01-15T08:00:00Z, as the JSON expectation in
  // TokenFormAndWhatIsStored shows.
  Time now = from_unix_seconds(1'800'000'000);
  int made_ = 0;
};

// Creates a credential with two scopes and checks four things: the token's layout, the stored
// digest, the single creation audit, and the JSON form of the credential.
TEST_F(MachineCredentials, TokenFormAndWhatIsStored) {
  auto made = make({"services:read", "candidates:read"});
  const std::string& token = made.Token;
  // Asserted rather than expected, because later checks and the next test slice the token by fixed
  // offsets.
  ASSERT_EQ(token.size(), kTokenSize);
  // The token is laid out as "vmcred_" (7 characters), the 24-character ID, a dot, then the
  // secret.
  EXPECT_TRUE(token.starts_with("vmcred_" + made.Credential.ID + "."));
  EXPECT_EQ(made.Credential.ID.size(), 24u);
  // The scopes were given in the order services, candidates and come back sorted.
  EXPECT_EQ(made.Credential.Scopes, (Texts{"candidates:read", "services:read"}));
  EXPECT_EQ(made.Credential.ExpiresAt, now + 1h);

  // Only the digest is kept, never the token.
  auto stored = store->MachineCredential(made.Credential.ID).value();
  // The digest is SHA-256 over the whole token string, prefix and ID included.
  EXPECT_EQ(stored.TokenDigest, crypto::sha256_bytes(token));
  auto audits = store->Audits(10).value();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ID, "audit-machine-create-" + made.Credential.ID);
  EXPECT_EQ(audits[0].ActorID, "root-local");
  EXPECT_EQ(audits[0].Summary, "A scoped machine credential was created after fresh authorization.");

  // It authenticates at once, and the use is recorded.
  now += 5s;
  auto who = service.Authenticate("Bearer " + token, "candidates:read");
  ASSERT_TRUE(who) << who.error().message;
  // The returned credential and the stored row both carry the moment of use, now+5s.
  EXPECT_EQ(who->LastUsedAt, now);
  EXPECT_EQ(store->MachineCredential(made.Credential.ID)->Credential.LastUsedAt, now);

  // The encoding comes from made.Credential, the snapshot taken at creation, so last_used_at is
  // still the zero Time. The zero Time renders as 0001-01-01T00:00:00Z, and the unrevoked
  // revoked_at renders the same way.
  auto json = json::encode(CredentialJSON(made.Credential));
  EXPECT_EQ(json, "{\"id\":\"" + made.Credential.ID +
                      "\",\"name\":\"ci-1\",\"scopes\":[\"candidates:read\",\"services:read\"],\"target_grants\":[\"web-"
                      "dev\"],\"created_at\":\"2027-01-15T08:00:00Z\",\"expires_at\":\"2027-01-15T09:00:00Z\","
                      "\"last_used_at\":\"0001-01-01T00:00:00Z\",\"revoked_at\":\"0001-01-01T00:00:00Z\"}");
}

// Thirteen headers or scopes, each wrong in a different way, must all fail with the same message
// and the unauthenticated kind. None of them may record a use, and none may stop the real token
// from working afterwards.
TEST_F(MachineCredentials, EveryRefusalReadsTheSame) {
  auto made = make();
  // The ID in upper case below must differ from it; a random ID of digits alone has none.
  while (made.Credential.ID.find_first_of("abcdef") == std::string::npos) made = make();
  const std::string token = made.Token;
  std::string upper_id = token;
  // Indexes 7 through 30 are exactly the 24 ID characters after the 7-character "vmcred_" prefix.
  // Only the ID is upper-cased, and the prefix and secret stay as they were.
  for (std::size_t i = 7; i < 31; ++i) upper_id[i] = static_cast<char>(std::toupper(upper_id[i]));
  std::string other_secret = token;
  // Swapping between 'A' and 'B' guarantees that the last secret character differs from the
  // original.
  other_secret.back() = other_secret.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string header, scope;
  } cases[] = {
      {"Bearer  " + token, "services:read"},         // double space
      {"Bearer " + token + "\n", "services:read"},   // trailing line feed
      {"Bearer " + token + " ", "services:read"},    // trailing space
      {"bearer " + token, "services:read"},          // the word exactly
      {"Bearer\t" + token, "services:read"},
      {token, "services:read"},
      {"Bearer " + token.substr(0, 74), "services:read"},
      {"Bearer " + token + "A", "services:read"},
      {"Bearer vmcrad_" + token.substr(7), "services:read"},
      {"Bearer " + upper_id, "services:read"},       // parses, names no credential
      {"Bearer " + other_secret, "services:read"},   // right ID, wrong secret
      {"Bearer " + token, "candidates:read"},        // not among its scopes
      {"Bearer " + token, "services:write"},         // not a scope at all
  };
  // ASSERT_FALSE stops at the first case that authenticates and prints its header and scope.
  for (const auto& c : cases) {
    auto r = service.Authenticate(c.header, c.scope);
    ASSERT_FALSE(r) << c.header << " " << c.scope;
    EXPECT_EQ(r.error().message, "machine credential is unavailable");
    EXPECT_TRUE(r.error().is(ErrorKind::unauthenticated));
  }
  // The upper-cased form passes the parser. Its refusal therefore comes from the lookup, not from
  // the parsing.
  EXPECT_TRUE(ParseAuthorization("Bearer " + upper_id));
  // No refused attempt wrote a last use; the field stays at the zero Time.
  EXPECT_EQ(store->MachineCredential(made.Credential.ID)->Credential.LastUsedAt, Time{});
  // The genuine token still works after thirteen refusals, so refusals do not lock the credential.
  EXPECT_TRUE(service.Authenticate("Bearer " + token, "services:read"));
}

// Reads within a minute of the recorded use write nothing; revocation still ends the next one.
TEST_F(MachineCredentials, LastUseIsRecordedToTheMinute) {
  auto made = make();
  const std::string header = "Bearer " + made.Token;
  const Time first = now;
  auto last_use = [&] { return store->MachineCredential(made.Credential.ID)->Credential.LastUsedAt; };
  // The first use always writes, since nothing was recorded before it.
  ASSERT_TRUE(service.Authenticate(header, "services:read"));
  EXPECT_EQ(last_use(), first);

  // At 59 s the stored value is not rewritten, and the returned credential reports the stored
  // time, first, not now.
  now = first + 59s;
  auto within = service.Authenticate(header, "services:read");
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->LastUsedAt, first);
  EXPECT_EQ(last_use(), first);

  // At exactly 60 s after the recorded use the write happens, so the threshold is inclusive.
  now = first + 60s;
  ASSERT_TRUE(service.Authenticate(header, "services:read"));
  EXPECT_EQ(last_use(), first + 60s);

  // Revocation happens at first+70s, inside a window where a read would skip the write.
  // Authentication is still refused, so skipping the write does not skip the revocation check.
  now += 10s;
  ASSERT_TRUE(service.RevokeAuthorized("root-local", made.Credential.ID, "rotated"));
  auto revoked = service.Authenticate(header, "services:read");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, "machine credential is unavailable");
}

// A store that cannot answer refuses like every other failure, but its cause is reported.
TEST_F(MachineCredentials, StoreFailuresAreRefusedAndReported) {
  auto made = make();
  {
    // The pool is created inside a block, so its one connection ends before authentication runs
    // against the same file.
    auto pool = sqlite::Pool::open(db, 1).value();
    ASSERT_TRUE(pool->acquire().value()->exec("CREATE TRIGGER no_use BEFORE UPDATE ON vc_machine_credentials "
                                              "BEGIN SELECT RAISE(ABORT, 'credentials are read-only'); END"));
  }
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto untouched = service.Authenticate("Bearer " + made.Token, "services:read");
  store->Close();
  auto unread = service.Authenticate("Bearer " + made.Token, "services:read");
  errorlog::SetSink({});
  for (const auto& r : {untouched, unread}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "machine credential is unavailable");
    EXPECT_TRUE(r.error().is(ErrorKind::unauthenticated));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("credentials are read-only"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("closed"), std::string::npos) << lines[1];
  // Only the first line, which carries the trigger's message, is checked for the token.
  EXPECT_EQ(lines[0].find(made.Token), std::string::npos) << "the token never reaches the log";
}

// A one-minute credential still works at 59 s and is refused at 60 s, so the expiry instant itself
// is already expired. Revoking succeeds once and fails when repeated.
TEST_F(MachineCredentials, ExpiryAndRevocationTakeEffectAtTheSecond) {
  auto expiring = make({"services:read"}, 1min);
  auto revoked = make({"services:read"}, 1h);
  now += 59s;
  EXPECT_TRUE(service.Authenticate("Bearer " + expiring.Token, "services:read"));
  now += 1s;  // the instant of expiry
  EXPECT_FALSE(service.Authenticate("Bearer " + expiring.Token, "services:read"));

  ASSERT_TRUE(service.RevokeAuthorized("root-local", revoked.Credential.ID, "rotated by CI"));
  EXPECT_FALSE(service.Authenticate("Bearer " + revoked.Token, "services:read"));
  auto again = service.RevokeAuthorized("root-local", revoked.Credential.ID, "rotated by CI");
  EXPECT_FALSE(again);
  auto audits = store->Audits(10).value();
  // The revocation audit comes first in the list, ahead of the two creation audits, and its
  // summary ends with the given reason.
  EXPECT_EQ(audits[0].Summary, "A scoped machine credential was revoked after fresh authorization: rotated by CI");
  // RevokedAt is the clock at revocation, creation time plus 60 s.
  EXPECT_EQ(store->MachineCredential(revoked.Credential.ID)->Credential.RevokedAt, now);
}

// The lifetime bounds are inclusive: 1 min and 2160 h (90 days) are accepted, while 59 s and 2161
// h are refused. A space in the name or actor, empty or duplicate scopes, and duplicate grants are
// all refused with the same identity message, not a scope-specific one.
TEST_F(MachineCredentials, CreationAndRevocationRules) {
  struct Case {
    std::string name;
    Texts scopes, grants;
    std::chrono::nanoseconds lifetime;
    std::string actor, error;
  } cases[] = {
      {"ci", {"services:read"}, {}, 1min, "root-local", ""},
      {"ci", {"services:read"}, {}, 2160h, "root-local", ""},
      {"ci", {"services:read"}, {}, 59s, "root-local", "machine credential lifetime is invalid"},
      {"ci", {"services:read"}, {}, 2161h, "root-local", "machine credential lifetime is invalid"},
      {"ci runner-", {"services:read"}, {}, 1h, "root-local", "machine credential identity is invalid"},
      {"ci", {"services:read"}, {}, 1h, "root local", "machine credential identity is invalid"},
      {"ci", {}, {}, 1h, "root-local", "machine credential identity is invalid"},
      {"ci", {"services:read", "services:read"}, {}, 1h, "root-local", "machine credential identity is invalid"},
      {"ci", {"services:read"}, {"a", "a"}, 1h, "root-local", "machine credential identity is invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Appending the counter keeps names unique. In the first case the name becomes "ci1", and "ci
    // runner-" becomes "ci runner-5", which still holds a space.
    auto r = service.CreateAuthorized(c.actor, c.lifetime, c.name + std::to_string(++n), c.scopes, c.grants);
    // A success is compared as the empty string, so the expected-error column doubles as the
    // expected outcome.
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.name << " " << c.lifetime.count();
  }

  auto made = make();
  for (const std::string& reason : Texts{"ab", "rotated ", " rotated", "two\nlines", std::string(257, 'r')}) {
    auto r = service.RevokeAuthorized("root-local", made.Credential.ID, reason);
    ASSERT_FALSE(r) << reason;
    EXPECT_EQ(r.error().message, "machine credential revocation is invalid");
  }
  // A valid reason with an actor containing a colon is refused with the actor message.
  EXPECT_EQ(service.RevokeAuthorized("root:local", made.Credential.ID, "rotated").error().message,
            "machine credential actor is invalid");
  // This succeeds only because none of the attempts before it revoked the credential.
  EXPECT_TRUE(service.RevokeAuthorized("root-local", made.Credential.ID, "abc"));
}

// Seven scopes exist and all seven are accepted together. Adding an eighth entry, a duplicate, is
// refused, as are an empty list, a duplicate pair and an unknown scope. Accepted target lists come
// back sorted.
TEST(MachineScopes, NormalisationTables) {
  Texts all{"services:read",    "candidates:read",                   "operations:read", "configurations:read",
            "candidates:stage", "operations:activate_nonproduction", "metrics:read"};
  EXPECT_EQ(NormalizeScopes({"services:read", "candidates:read"}).value(), (Texts{"candidates:read", "services:read"}));
  EXPECT_TRUE(NormalizeScopes(all));
  Texts too_many = all;
  too_many.push_back("services:read");
  for (const Texts& bad : {Texts{}, Texts{"services:read", "services:read"}, too_many, Texts{"services:write"}}) {
    auto r = NormalizeScopes(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "machine credential scopes are invalid");
  }

  Texts grants;
  // Names t1000 through t1255 make 256 distinct grants, which are accepted. The 257th name, t9999,
  // pushes the list over the limit.
  for (int i = 0; i < 256; ++i) grants.push_back("t" + std::to_string(1000 + i));
  EXPECT_TRUE(NormalizeTargets(grants));
  EXPECT_TRUE(NormalizeTargets({}));
  grants.push_back("t9999");
  // These grant lists are refused: too many grants, a duplicate, a space, an empty name, and a
  // 65-character name.
  for (const Texts& bad : {grants, Texts{"a", "a"}, Texts{"web dev"}, Texts{""}, Texts{std::string(65, 'a')}}) {
    auto r = NormalizeTargets(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "machine credential target grants are invalid");
  }
  // Dots and underscores are allowed in target names, and the output is sorted.
  EXPECT_EQ(NormalizeTargets({"web-dev", "api.v2_x"}).value(), (Texts{"api.v2_x", "web-dev"}));
}

// Only dev is both trusted_ci and outside production. The activation scope is accepted only with
// grants among such targets and needs at least one grant. The read scope accepts any managed
// targets, or none, but refuses an unknown one.
TEST_F(MachineCredentials, GrantsOfTheActivationScope) {
  inventory::Inventory inv;
  auto target = [](std::string id, std::string env, std::string policy) {
    return inventory::Target{.id = id, .host_id = "h", .service = "s", .environment = env, .activation_policy = policy};
  };
  inv.targets = {target("prod", "production", "trusted_ci"), target("dev", "development", "trusted_ci"),
                 target("stage", "staging", "human_passkey")};
  const Texts activate{"operations:activate_nonproduction"}, read{"services:read"};
  const std::string limited = "activation scope is limited to granted trusted-CI non-production targets";
  struct Case {
    Texts scopes, grants;
    std::string error;
  } cases[] = {
      {activate, {"dev"}, ""},
      {read, {"prod", "stage"}, ""},
      {read, {}, ""},
      {read, {"gone"}, "credential target is not managed"},
      {activate, {"prod"}, limited},
      {activate, {"stage"}, limited},
      {activate, {"dev", "stage"}, limited},
      {activate, {}, "activation scope requires a target grant"},
  };
  for (const auto& c : cases) {
    auto r = CheckGrants(inv, store.get(), c.scopes, c.grants);
    // The failure message prints the first scope and the number of grants, enough to pick out the
    // case.
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.scopes[0] << " " << c.grants.size();
  }
  // A stored override makes staging trusted; nothing makes production so.
  ASSERT_TRUE(store->SetTargetPolicy({"stage", "trusted_ci", "operator", now},
                                     {"audit-policy", "operator", "target.policy", "target", "stage", "s", now}));
  // Once the stored policy makes stage trusted_ci, the pair that was refused above passes.
  EXPECT_TRUE(CheckGrants(inv, store.get(), activate, {"dev", "stage"}));
}

}  // namespace
}  // namespace vost::machineauth
