// Operator sign-in over the console's whole handler (security layer, session layer, router,
// guards) with software authenticators: enrollment, sign-in, more passkeys, removal above the
// floor and sign-out, and the fixed answers of every refusal.
#include <gtest/gtest.h>

#include "authwebauthn/service_fixture.hpp"
#include "candidates/stager.hpp"
#include "machineauth/machineauth.hpp"
#include "onboarding/onboarding.hpp"
#include "workers/workers.hpp"
#include "config/config.hpp"
#include "platform/http/recorder.hpp"
#include "platform/encoding.hpp"
#include "platform/errorlog.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/json.hpp"
#include "server/app.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/overview.hpp"
#include "server/throttle.hpp"
#include "store/store.hpp"
#include "web/authhttp/session.hpp"
#include "web/requestmeta/requestmeta.hpp"
#include "web/websec/csrf.hpp"

namespace vost::server {
namespace {

namespace bj = boost::json;
using authwebauthn::testing::SoftAuthenticator;
using vost::testing::PasskeyWorld;

// A snapshot of one recorded answer. json() yields a null value when the body does not parse, so a
// plain-text answer fails later in as_object(), not in the parse.
struct Response {
  int status = 0;
  httpserver::Headers headers;
  std::string body;
  bj::value json() const { return json::parse(body).value_or(bj::value()); }
};

// One request to build. The defaults describe a same-origin JSON call without a session. The tests
// fill these fields by position in brace lists, so their order (method, path, body, type, cookie,
// token, origin, forwarded address) must not change.
struct Call {
  std::string method, path, body;
  std::string content_type = "application/json";
  std::string cookie;  // session token
  std::string csrf;    // "X-CSRF-Token"
  // When true, the configured origin is sent as "Origin". False models a browser form post, or a
  // client that sends none.
  bool origin = true;
  std::string forwarded_for;  // "X-Forwarded-For" as the trusted proxy sets it
};

class SignIn : public ::testing::Test {
 protected:
  // Wires the console App over the passkey world's sessions, account store and passkeys, plus a
  // console store opened on the same database file. Tests can therefore reach those tables through
  // a separate sqlite pool. The handler is built last, from the fully wired App.
  void SetUp() override {
    config.origin = vost::testing::kOrigin;
    app.Config = &config;
    app.Auth = world.sessions.get();
    app.AuthStore = world.store.get();
    app.Passkeys = world.passkeys.get();
    console = store::Open(world.path).value();
    app.Store = console.get();
    stager.Store = console.get();
    stager.Gate = std::make_shared<candidates::Gate>();
    app.Candidates = &stager;
    app.Onboarding = &onboarding;
    machines.Store = console.get();
    app.Machines = &machines;
    workers.Store = console.get();
    app.Workers = &workers;
    // Optional session layer. The public pages answer 200 without a cookie, and a valid cookie
    // attaches the principal for guarded routes.
    app.Session = authhttp::Optional(world.sessions.get(), app.Cookie, AttachPrincipal);
    // Readiness is answered by the passkey service for the given user ID. The tests see it through
    // /launch-readyz turning ready only once two passkeys exist.
    app.PasskeysReady = [this](std::string_view id) { return world.passkeys->RequireReady(id); };
    handler = app.Handler().value();
  }

  // Adds only the headers whose fields are set, runs the whole handler, and keeps status, sent
  // headers and body. An unrelated cookie comes first in the Cookie header, so the session cookie
  // has to be found by name.
  Response call(const Call& c) {
    httpserver::Request req;
    httpserver::StringBody body;
    // The body lives in a local StringBody that must outlive the handler call below.
    httpserver::MakeRequest(req, c.method, c.path, c.body, &body);
    if (!c.content_type.empty()) req.headers.add("Content-Type", c.content_type);
    if (!c.cookie.empty()) req.headers.add("Cookie", "theme=dark; __Host-vost_session=" + c.cookie);
    if (!c.csrf.empty()) req.headers.add("X-CSRF-Token", c.csrf);
    if (c.origin) req.headers.add("Origin", vost::testing::kOrigin);
    if (!c.forwarded_for.empty()) req.headers.add("X-Forwarded-For", c.forwarded_for);
    httpserver::Recorder w;
    handler(req, w);
    return Response{w.status(), w.sent(), w.body};
  }
  // A JSON POST whose CSRF token is derived from the same cookie. With no cookie the token is
  // empty, and call() leaves the header off.
  Response post(const std::string& path, const bj::value& body, const std::string& cookie = {}) {
    return call({"POST", path, json::encode(body), "application/json", cookie, token_for(cookie)});
  }
  static std::string token_for(const std::string& cookie) {
    // The token is derived from the session token and a fixed purpose, so a test can compute the
    // value the server expects. A token from another session's cookie differs and is refused with
    // 403.
    return cookie.empty() ? std::string() : websec::CSRFToken(cookie, kCSRFPurpose).value();
  }
  static bj::value credential(const std::string& response) { return json::parse(response).value(); }
  // Rebuilds the ceremony from a begin answer for the software authenticator. Token and public_key
  // options are taken as they are, but the expiry is a fixed time rather than the answer's
  // expires_at.
  static authwebauthn::BeginResult begin_of(const Response& r) {
    bj::value v = r.json();
    const auto& o = v.as_object();
    return {std::string(o.at("ceremony_token").as_string()), json::encode(o.at("public_key")), Time{} + std::chrono::seconds(1)};
  }

  // Enrollment with a token, over HTTP.
  Response enroll(const std::string& token, const SoftAuthenticator& a, const std::string& label = "Primary") {
    // On failure the begin answer itself is returned, so callers can check the refusal.
    auto begin = post("/api/auth/enroll/begin", bj::object{{"enrollment_token", token}, {"label", label}});
    if (begin.status != 200) return begin;
    return post("/api/auth/enroll/finish", bj::object{{"ceremony_token", begin_of(begin).CeremonyToken},
                                                      {"credential", credential(PasskeyWorld::created(begin_of(begin), a))}});
  }
  // Sign-in; returns the session token from the cookie.
  std::string login(const SoftAuthenticator& a, const std::string& user_id) {
    // Sign-in needs no session and no CSRF token, only the same origin.
    auto begin = post("/api/auth/login/begin", bj::object{});
    EXPECT_EQ(begin.status, 200) << begin.body;
    // The ceremony token is sent padded with spaces, so finish must trim it before looking it up.
    std::string body = json::encode(bj::object{{"ceremony_token", "  " + begin_of(begin).CeremonyToken + "  "},
                                               {"credential", credential(PasskeyWorld::asserted(begin_of(begin), a, user_id))}});
    // The charset parameter here shows that finish accepts "application/json; charset=utf-8",
    // unlike login/begin in the FixedAnswers table.
    auto finish = call({"POST", "/api/auth/login/finish", body, "application/json; charset=utf-8"});
    EXPECT_EQ(finish.status, 200) << finish.body;
    EXPECT_EQ(finish.body, "{\"authenticated\":true}\n");
    // Takes the text between the first "=" and the first ";". For example, "__Host-vost_session=T;
    // Path=/" yields T.
    std::string set = std::string(finish.headers.get("Set-Cookie"));
    auto eq = set.find('='), semi = set.find(';');
    return set.substr(eq + 1, semi - eq - 1);
  }
  // Registers another passkey under an existing session. Both begin and finish carry the cookie
  // and its CSRF token.
  Response add(const std::string& cookie, const SoftAuthenticator& a, const std::string& label = "Backup") {
    auto begin = post("/api/auth/register/begin", bj::object{{"label", label}}, cookie);
    if (begin.status != 200) return begin;
    return post("/api/auth/register/finish",
                bj::object{{"ceremony_token", begin_of(begin).CeremonyToken},
                           {"credential", credential(PasskeyWorld::created(begin_of(begin), a))}},
                cookie);
  }
  std::string error_of(const Response& r) { return std::string(r.json().as_object().at("error").as_string()); }

  // Declared first so it is destroyed last. The app and the services hold raw pointers to its
  // stores.
  PasskeyWorld world;
  std::unique_ptr<store::Store> console;
  candidates::Stager stager;
  onboarding::Service onboarding;
  machineauth::Service machines;
  workers::Service workers;
  config::Config config;
  // Holds the addresses of config, the store and the services above, which are declared earlier
  // and so outlive it.
  App app;
  // Built in SetUp. A test may replace it, as the rate-limit test does by wrapping it in the proxy
  // resolver.
  httpserver::Handler handler;
};

TEST_F(SignIn, OperatorEnrollsSignsInAddsRemovesAndSignsOut) {
  // Creates the user and an enrollment token; no passkey exists yet.
  auto boot = world.passkeys->Bootstrap("operator", "operator@console.test", "Operator").value();
  const std::string uid = boot.User.ID;
  // Both pages are public and render without a session.
  EXPECT_EQ(call({"GET", "/enroll/"}).status, 200);
  EXPECT_EQ(call({"GET", "/login/"}).status, 200);

  auto first = PasskeyWorld::authenticator(), second = PasskeyWorld::authenticator(),
       third = PasskeyWorld::authenticator();
  auto begin = post("/api/auth/enroll/begin", bj::object{{"enrollment_token", boot.Token}, {"label", "Primary"}});
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_EQ(begin.headers.get("Cache-Control"), "no-store");
  bj::object keys = begin.json().as_object();
  // Exactly three keys, in a fixed order.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.begin()->key(), "ceremony_token");
  EXPECT_EQ((keys.begin() + 1)->key(), "public_key");
  EXPECT_EQ((keys.begin() + 2)->key(), "expires_at");
  auto enrolled = post("/api/auth/enroll/finish", bj::object{{"ceremony_token", begin_of(begin).CeremonyToken},
                                                             {"credential", credential(PasskeyWorld::created(begin_of(begin), first))}});
  EXPECT_EQ(enrolled.status, 200);
  EXPECT_EQ(enrolled.body, "{\"registered\":true}\n");
  EXPECT_FALSE(enrolled.headers.has("Set-Cookie")) << "enrollment does not sign in";

  // One passkey is below the floor of two, so launch readiness answers 503.
  auto launch = call({"GET", "/launch-readyz"});
  EXPECT_EQ(launch.status, 503);
  EXPECT_EQ(launch.body, "passkey enrollment incomplete\n");

  std::string session = login(first, uid);
  // The session token has a fixed length.
  ASSERT_EQ(session.size(), 43u);
  // A signed-in visit to the sign-in page is redirected, not rendered.
  auto signed_in = call({"GET", "/login/", "", "", session});
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.headers.get("Location"), "/app/");
  // Back to the page that sent the operator here, when it is a path of this origin.
  for (auto [next, location] : {std::pair{"%2Fapp%2Fhosts%2F%3Fa%3D1", "/app/hosts/?a=1"},
                                {"%2F%2Fevil.example%2F", "/app/"}, {"https%3A%2F%2Fevil.example%2F", "/app/"},
                                {"%2F%5Cevil.example", "/app/"}, {"%2Fapp%2F%0A", "/app/"}}) {
    auto back = call({"GET", std::string("/login/?next=") + next, "", "", session});
    EXPECT_EQ(back.status, 303) << next;
    EXPECT_EQ(back.headers.get("Location"), location) << next;
  }

  // Registration needs the session's CSRF token; another session's token is refused.
  std::string other = login(first, uid);
  // No csrf field, so no header is sent, and the request is refused before the body matters.
  auto no_token = call({"POST", "/api/auth/register/begin", R"({"label":"Backup"})", "application/json", session});
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(error_of(no_token), "invalid request token");
  auto foreign = call({"POST", "/api/auth/register/begin", R"({"label":"Backup"})", "application/json", session,
                       token_for(other)});
  EXPECT_EQ(foreign.status, 403);
  ASSERT_EQ(add(session, second).body, "{\"registered\":true}\n");
  EXPECT_EQ(call({"GET", "/launch-readyz"}).body, "ready\n") << "two passkeys make the launch operator ready";

  // At the floor of two, removal asks for a replacement first.
  std::string first_id = encoding::base64url(first.credential_id);
  // Two passkeys is the floor, and removing one would leave one, so the answer is 409 with the
  // fixed advice.
  auto floor = post("/api/auth/passkeys/remove/begin", bj::object{{"credential_id", first_id}}, session);
  EXPECT_EQ(floor.status, 409);
  EXPECT_EQ(error_of(floor), "enroll and verify a replacement passkey before removing this one");
  // A third passkey raises the count to three, which lets the removal begin.
  ASSERT_EQ(add(session, third, "Third").status, 200);
  auto removal = post("/api/auth/passkeys/remove/begin", bj::object{{"credential_id", first_id}}, session);
  ASSERT_EQ(removal.status, 200) << removal.body;
  // Finish needs an assertion from the passkey being removed, here the first one.
  auto removed = post("/api/auth/passkeys/remove/finish",
                      bj::object{{"credential_id", first_id},
                                 {"ceremony_token", begin_of(removal).CeremonyToken},
                                 {"credential", credential(PasskeyWorld::asserted(begin_of(removal), first, uid))}},
                      session);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"removed\":true}\n");
  // Three minus the removed one leaves two.
  EXPECT_EQ(world.passkeys->CredentialSummaries(uid).value().size(), 2u);
  {
    // The removal's approval is kept under the removed passkey's ID.
    auto pool = sqlite::Pool::open(world.path, 1).value();
    std::int64_t kept = 0;
    ASSERT_TRUE(pool->acquire().value()->first(
        "SELECT count(*) FROM qwf_approval_evidence WHERE kind = 'passkey_removal' AND subject_id = ?", {first_id},
        [&](const sqlite::Row& r) { kept = r.integer(0); }));
    EXPECT_EQ(kept, 1);
  }

  // An open status stream asks before every pass whether its session is still live.
  auto stream_live = [check = overviewSources(app).SignedIn](const std::string& cookie) {
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", "/api/events");
    req.headers.add("Cookie", "__Host-vost_session=" + cookie);
    return check && check(req);
  };
  EXPECT_TRUE(stream_live(session));

  // Sign-out needs the form token; without it the session survives.
  auto refused = call({"POST", "/logout/", "csrf=wrong", "application/x-www-form-urlencoded", session, "", false});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "invalid request\n");
  // The session is still valid, since the sign-in page still redirects.
  EXPECT_EQ(call({"GET", "/login/", "", "", session}).status, 303);
  // The correct token, derived from the session cookie, goes in the form field "csrf".
  auto out = call({"POST", "/logout/", "csrf=" + token_for(session), "application/x-www-form-urlencoded", session, "", false});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.headers.get("Location"), "/login/");
  // The cookie is cleared with a past expiry and Max-Age=0. It keeps Path=/ and Secure, which the
  // "__Host-" prefix requires for the browser to accept it.
  EXPECT_EQ(out.headers.get("Set-Cookie"),
            "__Host-vost_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Strict");
  EXPECT_EQ(call({"GET", "/login/", "", "", session}).status, 200) << "the old cookie no longer signs in";
  EXPECT_FALSE(stream_live(session)) << "a stream opened with it ends at its next pass";
  EXPECT_EQ(call({"GET", "/login/", "", "", other}).status, 303) << "the other session is untouched";
}

// When the session cannot be revoked, sign-out says so (503), keeps the cookie and reports the
// failure, instead of sending the operator to the sign-in page with the session still valid.
TEST_F(SignIn, SignOutThatCannotRevokeIsUnavailable) {
  auto boot = world.passkeys->Bootstrap("operator", "operator@console.test", "Operator").value();
  auto key = PasskeyWorld::authenticator();
  ASSERT_EQ(enroll(boot.Token, key).status, 200);
  std::string session = login(key, boot.User.ID);
  {
    auto pool = sqlite::Pool::open(world.path, 1).value();
    auto c = pool->acquire().value();
    // This trigger aborts any delete on the sessions table, so revocation fails inside the store
    // while the rest of the request works.
    ASSERT_TRUE(c->exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON qwf_auth_sessions "
                        "BEGIN SELECT RAISE(ABORT, 'sessions are read-only'); END"));
  }
  std::vector<std::string> lines;
  // Captures error log lines. The sink is reset before the assertions so it never refers to the
  // local vector after the test returns.
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto out = call({"POST", "/logout/", "csrf=" + token_for(session), "application/x-www-form-urlencoded", session, "", false});
  errorlog::SetSink({});
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(out.body, "sign-out unavailable\n");
  EXPECT_FALSE(out.headers.has("Set-Cookie"));
  EXPECT_EQ(call({"GET", "/login/", "", "", session}).status, 303) << "the session is still valid";
  // Exactly one report, naming the failure and carrying the database error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"sign-out failed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sessions are read-only"), std::string::npos) << lines[0];
}

// A failing account store is answered with the fixed message, and its cause is reported; a
// refused passkey is the browser's fault and is not.
TEST_F(SignIn, StoreFailuresBehindFixedAnswersAreReported) {
  auto boot = world.passkeys->Bootstrap("operator", "operator@console.test", "Operator").value();
  auto key = PasskeyWorld::authenticator();
  ASSERT_EQ(enroll(boot.Token, key).status, 200);
  auto pool = sqlite::Pool::open(world.path, 1).value();
  auto exec = [&](const char* sql) { ASSERT_TRUE(pool->acquire().value()->exec(sql)); };
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });

  // An unknown ceremony token is the client's fault: 401, and nothing is logged.
  auto refused = call({"POST", "/api/auth/login/finish",
                       R"({"ceremony_token":")" + std::string(43, 'c') + R"(","credential":{}})"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(lines.empty()) << lines[0];

  // The passkey verifies, but its use cannot be recorded.
  auto begin = post("/api/auth/login/begin", bj::object{});
  ASSERT_EQ(begin.status, 200);
  // The trigger is created after begin, so begin succeeds and only the update made when the
  // verified passkey is used fails.
  exec("CREATE TRIGGER keep_passkeys BEFORE UPDATE ON qwf_passkey_credentials "
       "BEGIN SELECT RAISE(ABORT, 'passkeys are read-only'); END");
  auto finish = post("/api/auth/login/finish",
                     bj::object{{"ceremony_token", begin_of(begin).CeremonyToken},
                                {"credential", credential(PasskeyWorld::asserted(begin_of(begin), key, boot.User.ID))}});
  // Answered like an ordinary refusal, with no cookie, but the cause is logged.
  EXPECT_EQ(finish.status, 401);
  EXPECT_EQ(error_of(finish), "passkey login failed");
  EXPECT_FALSE(finish.headers.has("Set-Cookie"));

  // Blocks new ceremonies, so begin itself fails, with 503 rather than 401.
  exec("CREATE TRIGGER no_ceremonies BEFORE INSERT ON qwf_passkey_ceremonies "
       "BEGIN SELECT RAISE(ABORT, 'ceremonies are read-only'); END");
  auto unavailable = post("/api/auth/login/begin", bj::object{});
  errorlog::SetSink({});
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(error_of(unavailable), "passkey login unavailable");

  // Two reports, in order: the finish failure, then the begin failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("passkeys are read-only"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ceremonies are read-only"), std::string::npos) << lines[1];
}

TEST_F(SignIn, FixedAnswers) {
  auto a = world.passkeys->Bootstrap("alice", "alice@console.test", "Alice").value();
  auto b = world.passkeys->Bootstrap("bobby", "bobby@console.test", "Bob").value();
  auto ka = PasskeyWorld::authenticator(), kb = PasskeyWorld::authenticator();
  ASSERT_EQ(enroll(a.Token, ka).status, 200);
  ASSERT_EQ(enroll(b.Token, kb).status, 200);
  // Two users, each signed in with their own passkey.
  std::string alice = login(ka, a.User.ID), bob = login(kb, b.User.ID);

  // A registration begun by Bob and finished by Alice is refused, but the passkey stays Bob's.
  auto bobs = post("/api/auth/register/begin", bj::object{{"label", "Bob's second"}}, bob);
  ASSERT_EQ(bobs.status, 200);
  auto kb2 = PasskeyWorld::authenticator();
  // A ceremony begun under one session is finished under the other.
  auto crossed = post("/api/auth/register/finish",
                      bj::object{{"ceremony_token", begin_of(bobs).CeremonyToken},
                                 {"credential", credential(PasskeyWorld::created(begin_of(bobs), kb2))}},
                      alice);
  EXPECT_EQ(crossed.status, 401);
  EXPECT_EQ(error_of(crossed), "passkey registration failed");
  // Two credentials (the enrolled one and this ceremony's) under the user who began it; the
  // finishing user gains none.
  EXPECT_EQ(world.passkeys->CredentialSummaries(b.User.ID).value().size(), 2u);

  // A blank label spends the enrollment token.
  auto c = world.passkeys->Bootstrap("carol", "carol@console.test", "Carol").value();
  // A label that is blank after trimming is refused and spends the token, so the retry with a
  // valid label is also 401.
  auto blank = post("/api/auth/enroll/begin", bj::object{{"enrollment_token", c.Token}, {"label", " "}});
  EXPECT_EQ(blank.status, 401);
  EXPECT_EQ(error_of(blank), "enrollment token is invalid or expired");
  EXPECT_EQ(post("/api/auth/enroll/begin", bj::object{{"enrollment_token", c.Token}, {"label", "Primary"}}).status, 401);

  // A very large credential, which the table expects to be refused with 400 rather than the 401 an
  // unknown ceremony gets.
  std::string huge = json::encode(bj::object{{"ceremony_token", std::string(43, 'c')},
                                             {"credential", std::string(163839, 'x')}});
  // base64url with "=" padding is refused as malformed (400). The same bytes unpadded are well
  // formed but unknown (404).
  std::string padded = encoding::base64url(std::string(16, 'i')) + "==";
  std::string unknown = encoding::base64url(std::string(16, 'i'));
  // Every refusal body is exactly {"error": message} plus a newline. login/begin refuses a charset
  // parameter and any extra key. register/begin without a session is 401 before any token check.
  // An empty label is 400.
  struct {
    Call call;
    int status;
    std::string error;
  } cases[] = {
      {{"POST", "/api/auth/login/begin", R"({"x":1})"}, 400, "invalid request"},
      {{"POST", "/api/auth/login/begin", "{}", "application/json; charset=utf-8"}, 400, "invalid request"},
      {{"POST", "/api/auth/login/begin", "[]"}, 400, "invalid request"},
      {{"POST", "/api/auth/login/finish", huge}, 400, "invalid passkey response"},
      {{"POST", "/api/auth/login/finish", R"({"ceremony_token":")" + std::string(43, 'c') + R"(","credential":{}})"},
       401, "passkey login failed"},
      {{"POST", "/api/auth/enroll/begin", R"({"enrollment_token":"x","label":"l","extra":1})"}, 400,
       "invalid enrollment request"},
      {{"POST", "/api/auth/enroll/finish", R"({"ceremony_token":")" + std::string(43, 'c') + R"(","credential":{}})"},
       401, "passkey registration failed"},
      {{"POST", "/api/auth/register/begin", R"({"label":"x"})"}, 401, "authentication required"},
      {{"POST", "/api/auth/register/begin", R"({"name":"x"})", "application/json", alice, token_for(alice)}, 400,
       "invalid registration request"},
      {{"POST", "/api/auth/register/begin", R"({"label":""})", "application/json", alice, token_for(alice)}, 400,
       "passkey registration unavailable"},
      {{"POST", "/api/auth/passkeys/remove/begin", R"({"credential_id":")" + padded + R"("})", "application/json",
        alice, token_for(alice)},
       400, "invalid passkey identifier"},
      {{"POST", "/api/auth/passkeys/remove/begin", R"({"credential_id":")" + unknown + R"("})", "application/json",
        alice, token_for(alice)},
       404, "passkey not found"},
      {{"POST", "/api/auth/passkeys/remove/begin", R"({"id":"x"})", "application/json", alice, token_for(alice)}, 400,
       "invalid passkey removal request"},
      {{"POST", "/api/auth/passkeys/remove/finish",
        R"({"credential_id":")" + unknown + R"(","ceremony_token":"","credential":{}})", "application/json", alice,
        token_for(alice)},
       400, "invalid passkey removal response"},
      {{"POST", "/api/auth/passkeys/remove/finish",
        R"({"credential_id":")" + unknown + R"(","ceremony_token":")" + std::string(43, 'c') + R"(","credential":{}})",
        "application/json", alice, token_for(alice)},
       409, "passkey removal failed; refresh and try again"},
      {{"POST", "/api/auth/passkeys/remove/finish", R"({"credential_id":")" + unknown + R"("})", "application/json",
        alice, token_for(bob)},
       403, "invalid request token"},
      {{"POST", "/api/auth/login/begin", "{}", "application/json", "", "", false}, 403, "same-origin request required"},
  };
  // Each case is checked for both status and the exact body.
  for (const auto& c : cases) {
    auto r = call(c.call);
    EXPECT_EQ(r.status, c.status) << c.call.path << " " << c.call.body.substr(0, 100);
    EXPECT_EQ(r.body, json::encode(bj::object{{"error", c.error}}) + "\n") << c.call.path;
  }
}

// Unauthenticated ceremony begins are rate limited. Behind the trusted proxy each forwarded
// client has its own bucket, and a client refused by its own spends nothing of the shared
// rate: the operator signs in while a flood is answered 429 with "Retry-After".
TEST_F(SignIn, CeremonyBeginsAreRateLimited) {
  auto boot = world.passkeys->Bootstrap("operator", "operator@console.test", "Operator").value();
  auto key = PasskeyWorld::authenticator();
  ASSERT_EQ(enroll(boot.Token, key).status, 200);

  // The clock the limiter reads, advanced by hand, so buckets refill only when the test moves it.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // Each client has a burst of 3 refilled at 0.5 per second. The shared bucket holds 6, refilled
  // at 2 per second.
  app.CeremonyLimit = std::make_shared<CeremonyLimiter>(
      CeremonyLimiter::Settings{.global_per_second = 2, .global_burst = 6, .client_per_second = 0.5, .client_burst = 3},
      [now] { return *now; });
  // Trusts the loopback proxy, so "X-Forwarded-For" names the client. Requests without it count
  // under the proxy's own address.
  handler = requestmeta::Resolver::New({"127.0.0.1/32"}).value().Middleware(app.Handler().value());
  auto begin_from = [&](const std::string& client) {
    return call({"POST", "/api/auth/login/begin", "{}", "application/json", "", "", true, client});
  };

  // These three spend the client's burst and 3 of the shared 6.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(begin_from("203.0.113.9").status, 200) << i;
  // Refused by the client's own bucket, spending nothing shared. Retry-After is 2 because one
  // token at 0.5 per second takes 2 seconds.
  for (int i = 0; i < 50; ++i) {
    auto refused = begin_from("203.0.113.9");
    ASSERT_EQ(refused.status, 429) << i;
    EXPECT_EQ(refused.headers.get("Retry-After"), "2");
    EXPECT_EQ(error_of(refused), "too many sign-in attempts; try again in a moment");
  }
  // The flood spent 3 of the shared 6: the operator (the proxy's own address here) signs in.
  EXPECT_FALSE(login(key, boot.User.ID).empty());

  // Many clients at once exhaust the shared rate; enrollment begins count too.
  EXPECT_EQ(begin_from("198.51.100.1").status, 200);
  EXPECT_EQ(begin_from("198.51.100.2").status, 200);
  // An enrollment begin from a third client is refused by the empty shared bucket. One token at 2
  // per second is half a second, given as 1.
  auto shared = call({"POST", "/api/auth/enroll/begin", R"({"enrollment_token":"x","label":"y"})", "application/json",
                      "", "", true, "198.51.100.3"});
  EXPECT_EQ(shared.status, 429);
  EXPECT_EQ(shared.headers.get("Retry-After"), "1");

  *now += std::chrono::seconds(2);
  EXPECT_EQ(begin_from("198.51.100.3").status, 200);
  EXPECT_EQ(begin_from("203.0.113.9").status, 200);
}

TEST_F(SignIn, CSRFHelpersFollowTheCookie) {
  httpserver::Request none;
  // Without a cookie there is no session token to derive from.
  EXPECT_EQ(csrf(app, none).error().message, "auth: session not found");
  EXPECT_FALSE(verifyCSRF(app, none));
  httpserver::Request with;
  // A cookie value with no session behind it still yields a token, since the token comes from the
  // cookie alone.
  std::string token(43, 's');
  with.headers.add("Cookie", "__Host-vost_session=" + token);
  auto t = csrf(app, with).value();
  // The form check and the header check accept the same token.
  EXPECT_TRUE(verifyFormCSRF(app, with, t));
  with.headers.add("X-CSRF-Token", t);
  EXPECT_TRUE(verifyCSRF(app, with));
  std::string wrong = t;
  // Replaces one character with a different one whatever it was, so the result always mismatches.
  wrong[10] = wrong[10] == 'x' ? 'y' : 'x';
  EXPECT_FALSE(verifyFormCSRF(app, with, wrong));
}

}  // namespace
}  // namespace vost::server
