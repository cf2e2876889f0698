/*
 * Sets up a passkey service over an account database file in a temporary directory, with a session
 * service and the passkey service sharing one clock that reads an atomic seconds counter the test
 * advances by hand. The constructor builds in a fixed order: the store first, then the session
 * service on the store, then the passkey service on both, because each later piece takes the
 * earlier ones. The static helpers read the challenge out of a begin result's options and have a
 * software authenticator answer it. The enroll, add and login helpers chain a begin and a finish,
 * and return the begin error unchanged if the first step fails.
 */
#pragma once
// A passkey service on a private account database with a hand-driven clock, and helpers that
// answer its ceremonies with software authenticators.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/json.hpp"
#include "support/temp_dir.hpp"
#include "web/auth/service.hpp"
#include "web/authsqlite/store.hpp"
#include "web/authwebauthn/service/service.hpp"
#include "web/authwebauthn/testing/soft_authenticator.hpp"

namespace vost::testing {

// The service configuration and every authenticator use this one RP ID and origin, so the
// responses produced here match what the service checks.
inline constexpr const char* kRPID = "console.test";
inline constexpr const char* kOrigin = "https://console.test";

class PasskeyWorld {
 public:
  PasskeyWorld() {
    path = dir.file("console.db");
    store = authsqlite::Open(path).value();
    // The session service gets the same hand-driven clock as the passkey service, so advance()
    // moves session and ceremony expiry together.
    sessions = std::make_unique<auth::Service>(*store, Random{}, clock(), std::chrono::minutes(5));
    authwebauthn::ServiceConfig c;
    c.RPID = kRPID;
    c.RPDisplayName = "Quarnel Vost Console";
    c.Origin = kOrigin;
    c.Now = clock();
    passkeys = authwebauthn::New(store.get(), sessions.get(), c).value();
  }
  // Closes the store only if it was opened. This runs before the member unique_ptrs are destroyed.
  ~PasskeyWorld() {
    if (store) store->Close();
  }

  // The lambda captures this, so the returned clock is valid only while this world lives. It reads
  // the counter on every call, so later advance() calls show through it.
  Now clock() const {
    return [this] { return from_unix_seconds(seconds.load()); };
  }
  Time now() const { return from_unix_seconds(seconds.load()); }
  void advance(std::int64_t s) { seconds += s; }

  static authwebauthn::testing::SoftAuthenticator authenticator() {
    return authwebauthn::testing::SoftAuthenticator::create(kRPID, kOrigin).value();
  }
  // Takes the challenge exactly as the options JSON carries it and hands it unchanged to the
  // authenticator, which embeds it in its client data.
  static std::string challenge(const authwebauthn::BeginResult& begin) {
    auto v = json::parse(begin.PublicKey).value();
    return std::string(v.as_object().at("challenge").as_string());
  }
  static std::string created(const authwebauthn::BeginResult& begin, const authwebauthn::testing::SoftAuthenticator& a) {
    return a.registration_response(challenge(begin)).value();
  }
  static std::string asserted(const authwebauthn::BeginResult& begin, const authwebauthn::testing::SoftAuthenticator& a,
                              const std::string& user_id) {
    return a.assertion_response(challenge(begin), user_id).value();
  }

  // Enrollment with a token or registration for a signed-in account, begun and finished.
  Result<authsqlite::Credential> enroll(const std::string& token, const authwebauthn::testing::SoftAuthenticator& a,
                                        const std::string& label = "Primary passkey") {
    // If BeginEnrollment fails, the fixture returns that error without running a finish step.
    auto begin = passkeys->BeginEnrollment(token, label);
    if (!begin) return fail(begin.error());
    return passkeys->FinishRegistration(begin->CeremonyToken, created(*begin, a));
  }
  Result<authsqlite::Credential> add(const std::string& user_id, const authwebauthn::testing::SoftAuthenticator& a,
                                     const std::string& label = "Backup passkey") {
    auto begin = passkeys->BeginRegistration(user_id, label);
    if (!begin) return fail(begin.error());
    return passkeys->FinishRegistration(begin->CeremonyToken, created(*begin, a));
  }
  Result<authwebauthn::LoginResult> login(const authwebauthn::testing::SoftAuthenticator& a, const std::string& user_id) {
    auto begin = passkeys->BeginLogin();
    if (!begin) return fail(begin.error());
    return passkeys->FinishLogin(begin->CeremonyToken, asserted(*begin, a, user_id));
  }

  TempDir dir;
  std::string path;
  // All times in these tests are offsets from this starting second. For example, advance(60) makes
  // now() return from_unix_seconds(1'800'000'060).
  std::atomic<std::int64_t> seconds{1'800'000'000};
  std::unique_ptr<authsqlite::Store> store;
  std::unique_ptr<auth::Service> sessions;
  std::unique_ptr<authwebauthn::Service> passkeys;
};

// The error text of a failed result, or "ok".
template <class R>
std::string outcome(const R& r) {
  // Returns the failure's message text, or "ok" on success, so expectations compare a single
  // string for both outcomes.
  return r ? std::string("ok") : r.error().message;
}

}  // namespace vost::testing
