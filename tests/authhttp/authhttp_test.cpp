// The session cookie, the session layer, the passkey JSON exchange and form parsing.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/http/recorder.hpp"
#include "platform/crypto.hpp"
#include "platform/errorlog.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/service.hpp"
#include "web/authhttp/cookie.hpp"
#include "web/authhttp/form.hpp"
#include "web/authhttp/passkey.hpp"
#include "web/authhttp/session.hpp"

namespace vost::authhttp {
namespace {

using httpserver::Recorder;
using httpserver::Request;
using httpserver::StringBody;

// 43 characters, inside the accepted token length; the cases below show 31 and 129 refused and 32
// and 128 accepted.
const std::string kToken(43, 't');
// The header expected below shows what this configuration produces: a __Host- name, a 12-hour
// lifetime and SameSite=Strict.
const CookieConfig kCookie = ConsoleCookie();

// Turns a result into "ok" or its error message, so each table case compares a single string.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(Cookie, SetAndClearAttributes) {
  Recorder w;
  Time issued = from_unix_seconds(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  ASSERT_TRUE(SetSession(w, kCookie, kToken, issued));
  // Max-Age=43200 is 12 × 3600 seconds, and Expires is the issue time plus the same twelve hours.
  EXPECT_EQ(w.headers().get("Set-Cookie"), "__Host-vost_session=" + kToken +
                                               "; Path=/; Expires=Wed, 15 Nov 2023 10:13:20 GMT; Max-Age=43200; "
                                               "HttpOnly; Secure; SameSite=Strict");
  Recorder c;
  ASSERT_TRUE(ClearSession(c, kCookie));
  // Clearing sends an empty value with Max-Age=0 and an Expires in the past, keeping the same
  // Path, HttpOnly, Secure and SameSite attributes so the browser replaces the same cookie.
  EXPECT_EQ(c.headers().get("Set-Cookie"),
            "__Host-vost_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Strict");

  // SameSite::Unset is written as SameSite=Lax, and five minutes becomes Max-Age=300.
  CookieConfig lax{"__Host-x", std::chrono::minutes(5), SameSite::Unset};
  Recorder l;
  ASSERT_TRUE(SetSession(l, lax, std::string(32, 'v'), issued));
  EXPECT_NE(l.headers().get("Set-Cookie").find("; Max-Age=300; HttpOnly; Secure; SameSite=Lax"), std::string::npos);

  Recorder r;
  EXPECT_EQ(outcome(SetSession(r, kCookie, std::string(31, 't'), issued)), "authhttp: invalid session token");
  EXPECT_EQ(outcome(SetSession(r, kCookie, std::string(129, 't'), issued)), "authhttp: invalid session token");
  // A refused token writes no header at all, so a failed call leaves nothing partly set.
  EXPECT_FALSE(r.headers().has("Set-Cookie"));
}

// The name must begin with __Host-, contain no space or semicolon and be at most 128 characters (7
// + 121 passes, 7 + 122 fails); a 4-minute or a 30-days-plus-one-hour lifetime is refused, 30 days
// passes; an out-of-range SameSite is refused.
TEST(Cookie, SettingsRules) {
  const std::string prefix = "authhttp: cookie name must use the __Host- prefix";
  struct {
    CookieConfig config;
    std::string want;
  } cases[] = {
      {{"vost_session", std::chrono::hours(12), SameSite::Strict}, prefix},
      {{"__Host-a b", std::chrono::hours(12), SameSite::Strict}, prefix},
      {{"__Host-a;b", std::chrono::hours(12), SameSite::Strict}, prefix},
      {{"__Host-" + std::string(122, 'n'), std::chrono::hours(12), SameSite::Strict}, prefix},
      {{"__Host-s", std::chrono::minutes(4), SameSite::Strict}, "authhttp: invalid cookie lifetime"},
      {{"__Host-s", std::chrono::hours(24 * 30 + 1), SameSite::Lax}, "authhttp: invalid cookie lifetime"},
      {{"__Host-s", std::chrono::hours(1), static_cast<SameSite>(7)}, "authhttp: SameSite must be Lax or Strict"},
      {{"__Host-" + std::string(121, 'n'), std::chrono::hours(24 * 30), SameSite::Unset}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Validate(c.config)), c.want) << c.config.Name;
}

// Only the first cookie with the exact, case-sensitive name counts, across all Cookie headers, and
// surrounding double quotes are removed; if that first one has a bad length the result is empty
// even when a later one is valid.
TEST(Cookie, SessionTokenTakesTheFirstUsableCookieOfItsName) {
  std::string a(43, 'a'), b(43, 'b');
  struct {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {{"__Host-vost_session=" + a}, a},
      {{"theme=dark; __Host-vost_session=" + a + "; __Host-vost_session=" + b}, a},
      {{"theme=dark", "__Host-vost_session=\"" + a + "\""}, a},
      {{"__Host-vost_session=" + std::string(31, 'a') + "; __Host-vost_session=" + b}, std::nullopt},
      {{"__Host-vost_session=" + std::string(129, 'a')}, std::nullopt},
      {{"__Host-vost_session=" + std::string(128, 'a')}, std::string(128, 'a')},
      {{"__host-vost_session=" + a}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Request req;
    for (const auto& l : c.lines) req.headers.add("Cookie", l);
    EXPECT_EQ(SessionToken(req, kCookie), c.want) << (c.lines.empty() ? "" : c.lines.front());
  }
  Request req;
  req.headers.add("Cookie", "__Host-vost_session=" + a);
  // A configuration that fails validation yields no token, even when the cookie is present.
  EXPECT_EQ(SessionToken(req, CookieConfig{"bad", std::chrono::hours(1), SameSite::Lax}), std::nullopt);
}

// An account repository that knows one session and counts lookups.
struct FakeAccounts : auth::Repository {
  // The store is keyed by the SHA-256 digest of the token, so this entry matches a cookie of 43
  // 'a' characters without the fake ever seeing the token.
  std::string live = crypto::sha256_bytes(std::string(43, 'a'));
  std::string suspended = crypto::sha256_bytes(std::string(43, 's'));
  // Set to make every lookup fail the way a locked database would.
  bool broken = false;
  // Atomic counter that lets a test prove some cookies are rejected before any lookup.
  std::atomic<int> lookups{0};

  Status CreateSession(const auth::Session&) override { return {}; }
  Result<auth::SessionPrincipal> PrincipalBySession(std::string_view digest, Time now) override {
    ++lookups;
    if (broken) return fail("authsqlite: database is locked");
    // An unknown digest is reported as not_found, which the layer has to treat as an anonymous
    // request and not as an outage.
    if (digest != live && digest != suspended) return fail(std::string(auth::kSessionNotFound), ErrorKind::not_found);
    auth::SessionPrincipal sp;
    sp.Principal.User.ID = "user-0001";
    // The suspended account still resolves here, so refusing it is up to the code that calls the
    // store.
    sp.Principal.User.Status = digest == live ? "active" : "suspended";
    sp.Session.LastSeenAt = now;
    return sp;
  }
  Status TouchSession(std::string_view, Time) override { return {}; }
  Status DeleteSession(std::string_view) override { return {}; }
  Status UpdateLastLogin(std::string_view, Time) override { return {}; }
};

struct LayerRun {
  int status;
  std::string body;
  // True only if the layer handed the request to the next handler.
  bool reached;
};

LayerRun through(const Layer& layer, const std::string& cookie) {
  Request req;
  if (!cookie.empty()) req.headers.add("Cookie", cookie);
  Recorder w;
  LayerRun out{0, "", false};
  // The next handler answers 204, so a 204 status shows the request was passed on and not answered
  // by the layer.
  httpserver::Handler next = [&](Request&, httpserver::ResponseWriter& rw) {
    out.reached = true;
    rw.write_header(204);
  };
  layer(req, w, next);
  out.status = w.status();
  out.body = w.body;
  return out;
}

TEST(SessionLayer, ResolvesOrPassesOnAndFailsClosedOnlyForTheStore) {
  FakeAccounts accounts;
  auth::Service sessions(accounts, Random{}, Now{}, std::chrono::minutes(5));
  std::string attached;
  // The callback receives the principal the layer resolved; the test records its user ID to see
  // whether anything was attached.
  auto layer = Optional(&sessions, kCookie, [&](Request&, auth::Principal p) { attached = p.User.ID; });

  auto run = through(layer, "__Host-vost_session=" + std::string(43, 'a'));
  EXPECT_TRUE(run.reached);
  EXPECT_EQ(attached, "user-0001");

  for (const std::string& cookie : {"__Host-vost_session=" + std::string(43, 'x'),   // unknown
                                   "__Host-vost_session=" + std::string(43, 's')}) {  // inactive account
    attached.clear();
    run = through(layer, cookie);
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.status, 204);
    EXPECT_EQ(attached, "");
  }

  // Cookies of the wrong length never reach the store.
  int before = accounts.lookups;
  // Tokens of 31 and 129 characters, and a missing cookie, pass on without any store lookup.
  for (int n : {31, 129}) EXPECT_TRUE(through(layer, "__Host-vost_session=" + std::string(n, 'a')).reached);
  EXPECT_TRUE(through(layer, "").reached);
  EXPECT_EQ(accounts.lookups, before);

  // The browser learns only that sign-in is unavailable; the cause goes to the error log.
  accounts.broken = true;
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  run = through(layer, "__Host-vost_session=" + std::string(43, 'a'));
  // Restores the default sink before lines goes out of scope, so later log writes don't reach a
  // destroyed vector.
  errorlog::SetSink({});
  EXPECT_FALSE(run.reached);
  EXPECT_EQ(run.status, 503);
  EXPECT_EQ(run.body, "authentication unavailable\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("database is locked"), std::string::npos) << lines[0];
  // Only a store failure fails closed: the request is stopped with 503, and the single log line
  // has the store's error but not the token.
  EXPECT_EQ(lines[0].find(std::string(43, 'a')), std::string::npos) << "the token never reaches the log";

  // Without a service or with invalid settings every request is refused.
  for (const Layer& broken : {Optional(nullptr, kCookie, [](Request&, auth::Principal) {}),
                              Optional(&sessions, CookieConfig{"x", std::chrono::hours(1)}, [](Request&, auth::Principal) {})}) {
    Request req;
    Recorder w;
    broken(req, w, [](Request&, httpserver::ResponseWriter&) { FAIL() << "must not pass on"; });
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    EXPECT_EQ(w.body, "authentication unavailable\n");
  }
}

Result<PasskeyFinish> finish(std::string method, std::string content_type, std::string body) {
  Request req;
  StringBody holder;
  httpserver::MakeRequest(req, std::move(method), "/api/auth/login/finish", std::move(body), &holder);
  // The header is only added when given, so the empty case tests a request with no Content-Type at
  // all.
  if (!content_type.empty()) req.headers.add("Content-Type", content_type);
  return ReadPasskeyFinish(req);
}

TEST(PasskeyExchange, ReadFinishRules) {
  const std::string token(43, 'c');
  // Spaces around the token inside the string are trimmed away, and the credential comes back as
  // its raw JSON text.
  const std::string good = R"({"ceremony_token":"  )" + token + R"( ","credential":{"id":"x","type":"public-key"}})";
  // Media-type parameters and trailing whitespace after the object are accepted.
  auto ok = finish("POST", "application/json; charset=utf-8", good + " \n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->CeremonyToken, token);
  EXPECT_EQ(ok->Credential, R"({"id":"x","type":"public-key"})");

  const std::string invalid = "authhttp: invalid passkey response";
  std::string big_credential = "\"" + std::string(163839, 'x') + "\"";  // 163,841 bytes of JSON
  struct {
    std::string method, type, body, want;
  } cases[] = {
      {"PUT", "application/json", good, "authhttp: passkey response requires POST"},
      {"POST", "text/plain", good, "authhttp: passkey response requires application/json"},
      {"POST", "", good, "authhttp: passkey response requires application/json"},
      {"POST", "application/json; charset", good, "authhttp: passkey response requires application/json"},
      {"POST", "application/json", good + "{}", "authhttp: passkey response contains trailing data"},
      {"POST", "application/json", good + "x", "authhttp: passkey response contains trailing data"},
      {"POST", "application/json", R"({"ceremony_token":")" + token + R"(","credential":{},"x":1})", invalid},
      {"POST", "application/json", R"({"ceremony_token":")" + token.substr(0, 31) + R"(","credential":{}})", invalid},
      {"POST", "application/json", R"({"ceremony_token":")" + token + R"("})", invalid},
      {"POST", "application/json", R"({"ceremony_token":")" + token + R"(","credential":null})", invalid},
      {"POST", "application/json", R"({"ceremony_token":1,"credential":{}})", invalid},
      {"POST", "application/json", R"([1])", invalid},
      {"POST", "application/json", "", invalid},
      {"POST", "application/json", R"({"ceremony_token":")" + token + R"(","credential":)" + big_credential + "}", invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(finish(c.method, c.type, c.body)), c.want) << c.method << " " << c.type << " " << c.body.substr(0, 80);
}

TEST(PasskeyExchange, WriteBegin) {
  Recorder w;
  authwebauthn::BeginResult begin{std::string(43, 'c'), R"({"challenge":"abc","rp":{"name":"<b>"}})",
                                  from_unix_seconds(1'700'000'090)};
  ASSERT_TRUE(WritePasskeyBegin(w, begin));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "{\"ceremony_token\":\"" + begin.CeremonyToken +
                        R"(","public_key":{"challenge":"abc","rp":{"name":"\u003cb\u003e"}},"expires_at":"2023-11-14T22:14:50Z"})"
                        "\n");

  // A short token, an empty or broken public-key JSON and an unset expiry are all refused before
  // anything is written, so the body stays empty.
  for (auto bad : {authwebauthn::BeginResult{std::string(31, 'c'), "{}", begin.ExpiresAt},
                   authwebauthn::BeginResult{begin.CeremonyToken, "", begin.ExpiresAt},
                   authwebauthn::BeginResult{begin.CeremonyToken, "{", begin.ExpiresAt},
                   authwebauthn::BeginResult{begin.CeremonyToken, "{}", Time{}}}) {
    Recorder r;
    EXPECT_EQ(outcome(WritePasskeyBegin(r, bad)), "authhttp: invalid passkey ceremony");
    EXPECT_TRUE(r.body.empty());
  }
}

// Body fields come before query fields, so Get gives the body's csrf and Values gives both in that
// order; '+' decodes to a space, and a field without '=' still counts as present.
TEST(Forms, BodyThenQuery) {
  Request req;
  StringBody holder;
  httpserver::MakeRequest(req, "POST", "/logout/?csrf=from-query&next=%2Fapp%2F", "csrf=a+b%21&empty=&flag", &holder);
  req.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto form = ParseForm(req);
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->Get("csrf"), "a b!");
  EXPECT_EQ(form->Values("csrf"), (std::vector<std::string_view>{"a b!", "from-query"}));
  EXPECT_EQ(form->Get("next"), "/app/");
  EXPECT_TRUE(form->Has("empty"));
  EXPECT_TRUE(form->Has("flag"));

  // A bad hex escape, a truncated escape and ';' as separator each make the whole parse fail.
  for (std::string bad : {"a=%zz", "a=%4", "a=1;b=2"}) {
    Form f;
    EXPECT_EQ(outcome(ParseQuery(bad, f)), "authhttp: invalid form") << bad;
  }

  // A JSON body is not read as a form.
  Request json;
  StringBody jh;
  httpserver::MakeRequest(json, "POST", "/logout/", "csrf=x", &jh);
  json.headers.add("Content-Type", "application/json");
  // The parse still succeeds, but the form has no csrf field.
  EXPECT_FALSE(ParseForm(json)->Has("csrf"));
}

}  // namespace
}  // namespace vost::authhttp
