// Operator sign-in endpoints. The ceremonies are the passkey service's; this file maps the
// browser's JSON to them and every failure to its fixed status and message.
#include "server/signin.hpp"

#include "platform/json.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/guards.hpp"
#include "server/respond.hpp"
#include "ui/pages.hpp"
#include "web/auth/service.hpp"
#include "web/authhttp/cookie.hpp"
#include "web/authhttp/form.hpp"
#include "web/authhttp/passkey.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::server {

namespace bj = boost::json;

namespace {

// Answered with 403 whenever verifyCSRF rejects a JSON request in the registration and removal
// handlers, before the body is read.
constexpr std::string_view kBadToken = "invalid request token";
// The 409 message for both removal steps when the passkey service refuses because removal would
// drop below the required number of passkeys.
constexpr std::string_view kReplacement = "enroll and verify a replacement passkey before removing this one";

// The browser sees only the fixed message; a failure of the console's own is reported.
void refuse(const Request& req, ResponseWriter& w, const Error& e, int status, std::string_view message) {
  if (internalFailure(e)) reportError(req, message, e);
  // The status comes from the caller, so the same path yields the 401, 409 and 503 answers of the
  // different endpoints.
  writeError(w, status, message);
}

// Both a refused begin and a begin answer that cannot be written end in the same status and
// message, so the browser cannot tell the two apart.
void begin_answer(const Request& req, ResponseWriter& w, const Result<authwebauthn::BeginResult>& begin, int status,
                  std::string_view message) {
  if (!begin) return refuse(req, w, begin.error(), status, message);
  // A begin answer the service made but that cannot be written is the console's fault.
  if (auto st = authhttp::WritePasskeyBegin(w, *begin); !st) {
    // Reported unconditionally, unlike refuse, which reports only what internalFailure selects.
    reportError(req, message, st.error());
    writeError(w, status, message);
  }
}

// Writes a one-key JSON object with status 200; for example ok(w, "registered") gives
// {"registered":true}.
void ok(ResponseWriter& w, std::string_view key) { writeJSON(w, 200, bj::object{{key, true}}); }

// Shared by enrollment (no expected account) and registration (the signed-in operator's).
void finish_registration(const App& app, Request& req, ResponseWriter& w, const std::string* expected_user) {
  // The body is parsed before the service is checked, so a malformed response is a 400 even when
  // no passkey service is configured.
  auto body = authhttp::ReadPasskeyFinish(req);
  if (!body) return writeError(w, 400, "invalid passkey response");
  // A missing service gets the same 401 as a failed ceremony.
  if (!app.Passkeys) return writeError(w, 401, "passkey registration failed");
  auto saved = app.Passkeys->FinishRegistration(body->CeremonyToken, body->Credential);
  if (!saved) return refuse(req, w, saved.error(), 401, "passkey registration failed");
  // The passkey stays saved to the ceremony's account even when it is not the caller's.
  if (expected_user && saved->UserID != *expected_user) return writeError(w, 401, "passkey registration failed");
  // Reached only after the credential is saved and, when an account was expected, it matched.
  ok(w, "registered");
}

// The passkey service refuses a removal below the required number of passkeys as forbidden.
bool is_floor(const Error& e) { return e.is(ErrorKind::forbidden); }

}  // namespace

// A signed-in operator is redirected instead of shown the form. The "next" value is used only if
// IsReturnPath accepts it, otherwise "/app/". An unparsable query gives an empty "next".
void loginPage(const App&, Request& req, ResponseWriter& w) {
  if (PrincipalOf(req)) {
    authhttp::Form query;
    std::string next = authhttp::ParseQuery(req.query, query) ? std::string(query.Get("next")) : std::string();
    return httpserver::redirect(w, IsReturnPath(next) ? next : "/app/", 303);
  }
  renderView(w, req, ui::LoginView{}, ui::RenderLogin);
}

void enrollPage(const App&, Request& req, ResponseWriter& w) {
  renderView(w, req, ui::EnrollView{}, ui::RenderEnroll);
}

void loginBegin(const App& app, Request& req, ResponseWriter& w) {
  auto v = readJSON(req);
  // Only a JSON null or an empty object is accepted; {} and null pass, while {"a":1} or [] get
  // 400.
  if (!v || !(v->is_null() || (v->is_object() && v->as_object().empty()))) return writeError(w, 400, "invalid request");
  // Login reports an absent service as 503, where enrollment and registration use 401 and 400.
  if (!app.Passkeys) return writeError(w, 503, "passkey login unavailable");
  begin_answer(req, w, app.Passkeys->BeginLogin(), 503, "passkey login unavailable");
}

void loginFinish(const App& app, Request& req, ResponseWriter& w) {
  auto body = authhttp::ReadPasskeyFinish(req);
  if (!body) return writeError(w, 400, "invalid passkey response");
  if (!app.Passkeys) return writeError(w, 401, "passkey login failed");
  auto login = app.Passkeys->FinishLogin(body->CeremonyToken, body->Credential);
  if (!login) return refuse(req, w, login.error(), 401, "passkey login failed");
  // Setting the cookie uses system_now; if it fails after a successful ceremony, the answer is the
  // same 401 as a failed login.
  if (!authhttp::SetSession(w, app.Cookie, login->SessionToken, system_now()))
    return writeError(w, 401, "passkey login failed");
  ok(w, "authenticated");
}

void enrollBegin(const App& app, Request& req, ResponseWriter& w) {
  std::string token, label;
  if (!readJSONTexts(req, {{"enrollment_token", &token}, {"label", &label}}))
    return writeError(w, 400, "invalid enrollment request");
  // A missing service and a refused token share one message, so a caller learns nothing beyond the
  // refusal.
  const char* refused = "enrollment token is invalid or expired";
  if (!app.Passkeys) return writeError(w, 401, refused);
  begin_answer(req, w, app.Passkeys->BeginEnrollment(token, label), 401, refused);
}

// A null expected account means the ceremony's own account is accepted whatever it is.
void enrollFinish(const App& app, Request& req, ResponseWriter& w) { finish_registration(app, req, w, nullptr); }

void registrationBegin(const App& app, Request& req, ResponseWriter& w) {
  // CSRF is checked before the body is read, so a bad token is always a 403 even with a malformed
  // body.
  if (!verifyCSRF(app, req)) return writeError(w, 403, kBadToken);
  std::string label;
  if (!readJSONTexts(req, {{"label", &label}})) return writeError(w, 400, "invalid registration request");
  const auth::Principal* p = PrincipalOf(req);
  if (!app.Passkeys || !p) return writeError(w, 400, "passkey registration unavailable");
  // The account comes from the signed-in principal; only the label is taken from the request body.
  begin_answer(req, w, app.Passkeys->BeginRegistration(p->User.ID, label), 400, "passkey registration unavailable");
}

void registrationFinish(const App& app, Request& req, ResponseWriter& w) {
  if (!verifyCSRF(app, req)) return writeError(w, 403, kBadToken);
  const auth::Principal* p = PrincipalOf(req);
  if (!p) return writeError(w, 401, "passkey registration failed");
  finish_registration(app, req, w, &p->User.ID);
}

void credentialRemovalBegin(const App& app, Request& req, ResponseWriter& w) {
  if (!verifyCSRF(app, req)) return writeError(w, 403, kBadToken);
  std::string id_text;
  if (!readJSONTexts(req, {{"credential_id", &id_text}})) return writeError(w, 400, "invalid passkey removal request");
  // An identifier that does not decode gets its own 400 message, separate from a malformed
  // request.
  auto [id, decoded] = decodeCredentialID(id_text);
  if (!decoded) return writeError(w, 400, "invalid passkey identifier");
  const auth::Principal* p = PrincipalOf(req);
  if (!app.Passkeys || !p) return writeError(w, 400, "passkey removal unavailable");
  auto begin = app.Passkeys->BeginCredentialRemoval(p->User.ID, id);
  if (!begin) {
    // Known refusals get their own status and message here. Any other error falls through to
    // begin_answer, which takes its failure path with 400 and reports it if internal.
    if (is_floor(begin.error())) return writeError(w, 409, kReplacement);
    if (begin.error().is(ErrorKind::not_found)) return writeError(w, 404, "passkey not found");
  }
  begin_answer(req, w, begin, 400, "passkey removal unavailable");
}

void credentialRemovalFinish(const App& app, Request& req, ResponseWriter& w) {
  if (!verifyCSRF(app, req)) return writeError(w, 403, kBadToken);
  constexpr std::string_view invalid = "invalid passkey removal response";
  std::string id_text, ceremony;
  std::string credential;
  {
    // The fields are read by hand because "credential" is an arbitrary JSON value re-encoded to
    // text. The block ends the parsed document once the three values are copied out.
    auto v = readJSON(req);
    if (!v) return writeError(w, 400, invalid);
    auto f = json::Fields::of(*v);
    const bj::value* raw = nullptr;
    if (!f || !f->text("credential_id", id_text) || !f->text("ceremony_token", ceremony) ||
        !f->value("credential", raw) || !f->finish())
      return writeError(w, 400, invalid);
    // If no value was captured, credential stays empty and the check below refuses it.
    if (raw) credential = json::encode(*raw);
  }
  // An empty ceremony token or credential is refused with 400 before any service call.
  if (ceremony.empty() || credential.empty()) return writeError(w, 400, invalid);
  auto [id, decoded] = decodeCredentialID(id_text);
  if (!decoded) return writeError(w, 400, "invalid passkey identifier");
  const auth::Principal* p = PrincipalOf(req);
  constexpr std::string_view failed = "passkey removal failed; refresh and try again";
  // A missing service or principal gets the same 409 "refresh" message as a failed finish.
  if (!app.Passkeys || !p) return writeError(w, 409, failed);
  auto removed = app.Passkeys->FinishCredentialRemoval(ceremony, p->User.ID, id, credential);
  // A floor refusal gets the replacement message; every other failure gets the generic one, all
  // with 409.
  if (!removed) return refuse(req, w, removed.error(), 409, is_floor(removed.error()) ? kReplacement : failed);
  ok(w, "removed");
}

void logout(const App& app, Request& req, ResponseWriter& w) {
  auto form = authhttp::ParseForm(req);
  // Logout is a browser form post: the CSRF value comes from the "csrf" form field, and refusals
  // are plain text rather than JSON.
  if (!form || !verifyFormCSRF(app, req, form->Get("csrf"))) return httpserver::text_error(w, 403, "invalid request");
  // With no session cookie or no Auth service, revocation is skipped, but the cookie is still
  // cleared and the browser redirected.
  if (auto token = authhttp::SessionToken(req, app.Cookie); token && app.Auth) {
    // A session already gone is signed out; any other failure leaves it valid, so the
    // operator must not be told otherwise.
    if (auto st = app.Auth->RevokeSession(*token); !st && !st.error().is(ErrorKind::not_found)) {
      reportError(req, "sign-out failed", st.error());
      return httpserver::text_error(w, 503, "sign-out unavailable");
    }
  }
  (void)authhttp::ClearSession(w, app.Cookie);
  // A 303 makes the browser follow with a GET to the login page.
  httpserver::redirect(w, "/login/", 303);
}

}  // namespace vost::server
