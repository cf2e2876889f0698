// Creating and revoking machine credentials from the browser. The finish calls form the
// binding again from the request they carry, so an approval covers exactly the request it
// was shown; the approval's own error text never reaches the browser.
#include "server/machine_credentials.hpp"

#include "approval/payload.hpp"
#include "inventory/inventory.hpp"
#include "machineauth/machineauth.hpp"
#include "operations/coordinator.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "server/approval_steps.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/passkeys_page.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "targets/policy.hpp"
#include "ui/credentials_view.hpp"

namespace vost::server {

namespace bj = boost::json;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// The creation request as decoded from JSON. bind_create later replaces Scopes and TargetGrants
// with their normalised forms and accepts LifetimeDays only from 1 to 90.
struct CreateRequest {
  std::string Name;
  std::vector<std::string> Scopes, TargetGrants;
  std::int64_t LifetimeDays = 0;
};

// ID must name a stored, unrevoked credential, and Reason must be one that IsRevocationReason
// accepts. Both are checked in bind_revoke, not while decoding.
struct RevokeRequest {
  std::string ID, Reason;
};

// Each field read stops the decode at its first error, and the finish step runs only after all
// four reads have succeeded.
Result<CreateRequest> decode_create(const bj::value& v) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  CreateRequest r;
  if (auto s = f->text("name", r.Name); !s) return fail(s.error());
  if (auto s = f->texts("scopes", r.Scopes); !s) return fail(s.error());
  if (auto s = f->texts("target_grants", r.TargetGrants); !s) return fail(s.error());
  if (auto s = f->integer("lifetime_days", r.LifetimeDays); !s) return fail(s.error());
  if (auto s = f->finish(); !s) return fail(s.error());
  return r;
}

// Decodes exactly the two fields that revoke_json writes, so a request echoed back by the browser
// decodes the same way at finish.
Result<RevokeRequest> decode_revoke(const bj::value& v) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  RevokeRequest r;
  if (auto s = f->text("id", r.ID); !s) return fail(s.error());
  if (auto s = f->text("reason", r.Reason); !s) return fail(s.error());
  if (auto s = f->finish(); !s) return fail(s.error());
  return r;
}

// Uses the same four keys that decode_create reads. The object sent to the browser at begin
// therefore decodes again at finish, and the same object is the payload given to ConsoleBinding.
bj::object create_json(const CreateRequest& r) {
  return {{"name", r.Name},
          {"scopes", bj::array(r.Scopes.begin(), r.Scopes.end())},
          {"target_grants", bj::array(r.TargetGrants.begin(), r.TargetGrants.end())},
          {"lifetime_days", r.LifetimeDays}};
}

bj::object revoke_json(const RevokeRequest& r) { return {{"id", r.ID}, {"reason", r.Reason}}; }

// Pairs the normalised request with its console binding. begin sends Normalised to the browser and
// starts the ceremony over Binding, and each finish rebuilds both from the echoed request.
template <class Request>
struct Bound {
  Request Normalised;
  std::string Binding;
};

// Normalises the request (its error message is the answer's) and binds it for the operator.
// The name's label rule is applied here, before any ceremony is spent on a name that
// creation would refuse.
Result<Bound<CreateRequest>> bind_create(const App& app, const inventory::Inventory* inv, CreateRequest r,
                                         const std::string& operator_id) {
  // Both normalisers consume their input. r.Scopes and r.TargetGrants hold usable values again
  // only after the reassignments below.
  auto scopes = machineauth::NormalizeScopes(std::move(r.Scopes));
  auto grants = machineauth::NormalizeTargets(std::move(r.TargetGrants));
  // A lifetime of 0, a negative one or 91 fails, while 90 passes. Every failure in this check
  // shares one message and is of kind invalid, so the caller answers 400.
  if (!scopes || !grants || r.LifetimeDays < 1 || r.LifetimeDays > 90 || !machineauth::IsLabel(r.Name))
    return fail("credential fields are invalid", ErrorKind::invalid);
  r.Scopes = std::move(*scopes);
  r.TargetGrants = std::move(*grants);
  // This check comes after the field checks, so a request with bad fields reports those before a
  // missing inventory.
  if (!inv) return fail("credential target is not managed", ErrorKind::invalid);
  // CheckGrants' error keeps its own kind. The caller answers 400 with its message only when that
  // kind is invalid, and 409 otherwise.
  if (auto st = machineauth::CheckGrants(*inv, app.Store, r.Scopes, r.TargetGrants); !st)
    return fail(st.error());
  // The binding is formed from the action, the operator and the normalised JSON. At finish,
  // approvedBy compares the assertion against a binding formed the same way from the echoed
  // request.
  auto binding =
      approval::ConsoleBinding({std::string(approval::kMachineCredentialCreate), operator_id, create_json(r)});
  // A binding failure has kind other, which the begin handler turns into a generic 409 rather than
  // a 400.
  if (!binding) return fail(binding.error().message, ErrorKind::other);
  return Bound<CreateRequest>{std::move(r), std::move(*binding)};
}

// The credential must exist unrevoked and the reason must be one revocation accepts.
Result<Bound<RevokeRequest>> bind_revoke(const App& app, RevokeRequest r, const std::string& operator_id) {
  // Every failure here carries the same message, so a bad reason, an empty ID, an unknown ID and
  // an already-revoked credential all look alike. Both revoke handlers answer them with 404.
  if (!machineauth::IsRevocationReason(r.Reason) || r.ID.empty()) return fail("credential is unavailable");
  auto stored = app.Store->MachineCredential(r.ID);
  // A RevokedAt equal to the default Time means the credential is not revoked. Any other value
  // refuses a second revocation.
  if (!stored || stored->Credential.RevokedAt != Time{}) return fail("credential is unavailable");
  auto binding =
      approval::ConsoleBinding({std::string(approval::kMachineCredentialRevoke), operator_id, revoke_json(r)});
  if (!binding) return fail("credential is unavailable");
  return Bound<RevokeRequest>{std::move(r), std::move(*binding)};
}

// Begins the approval and answers {"request", "ceremony"}.
void begin(const App& app, const Request& req, ResponseWriter& w, const std::string& operator_id,
           const std::string& binding, bj::object request, std::string_view unavailable) {
  // When the ceremony cannot begin, the answer is 409 with the caller's text. The ceremony's error
  // goes to writeRefusal rather than being used as the message.
  auto ceremony = beginApproval(app, operator_id, binding);
  if (!ceremony) return writeRefusal(req, w, 409, unavailable, ceremony.error());
  writeJSON(w, 200, bj::object{{"request", std::move(request)}, {"ceremony", std::move(*ceremony)}});
}

// The shared finish body; these endpoints also refuse an empty ceremony token as malformed.
std::optional<ApprovalFinish> read_finish(Request& req, bj::value& holder) {
  // The parsed body goes into the caller's holder. A body that does not parse and a finish with an
  // empty token both give nullopt.
  auto finish = readApprovalFinish(req, holder);
  if (!finish || finish->CeremonyToken.empty()) return std::nullopt;
  return finish;
}

}  // namespace

void machineCredentialCreateBegin(const App& app, Request& req, ResponseWriter& w) {
  // When checkCSRF refuses, the handler returns without writing anything further.
  if (!checkCSRF(app, req, w)) return;
  auto body = readJSON(req);
  // A body that is not JSON and one that does not decode both end in the same 400.
  auto in = body ? decode_create(*body) : Result<CreateRequest>(fail(body.error()));
  if (!in) return writeError(w, 400, "invalid credential request");
  const auth::Principal* p = PrincipalOf(req);
  // Without a principal or a passkey service, no ceremony can run, so the answer is 409.
  if (!p || !app.Passkeys) return writeError(w, 409, "credential approval is unavailable");
  auto bound = bind_create(app, InventoryOf(app, req), std::move(*in), p->User.ID);
  if (!bound) {
    // Invalid-kind errors (field checks, an unmanaged target, and CheckGrants errors of that kind)
    // show their own message. Binding and other failures become a generic 409.
    if (bound.error().is(ErrorKind::invalid)) return writeError(w, 400, bound.error().message);
    return writeError(w, 409, "credential approval is unavailable");
  }
  // The browser receives the normalised request rather than what it sent, and returns that object
  // in the finish body.
  begin(app, req, w, p->User.ID, bound->Binding, create_json(bound->Normalised), "credential approval is unavailable");
}

void machineCredentialCreateFinish(const App& app, Request& req, ResponseWriter& w) {
  if (!checkCSRF(app, req, w)) return;
  bj::value holder;
  auto finish = read_finish(req, holder);
  if (!finish) return writeError(w, 400, "invalid credential approval");
  const auth::Principal* p = PrincipalOf(req);
  // Finishing also needs app.Machines to create the credential, and any missing piece answers 401.
  if (!p || !app.Passkeys || !app.Machines) return writeError(w, 401, "credential approval failed");
  // The echoed request is decoded and bound from scratch, including CheckGrants against the
  // current inventory and store. A grant that no longer passes fails here even though begin
  // accepted it.
  auto in = decode_create(*finish->Request);
  auto bound = in ? bind_create(app, InventoryOf(app, req), std::move(*in), p->User.ID) : Result<Bound<CreateRequest>>(fail(in.error()));
  // Any decode or bind failure is answered as a changed request, whatever its cause.
  if (!bound) return writeError(w, 400, "credential request changed");
  auto approved = approvedBy(app, p->User.ID, finish->CeremonyToken, bound->Binding, finish->Credential);
  if (!approved) return writeError(w, 401, "credential approval failed");
  // LifetimeDays is between 1 and 90 here, so the lifetime passed below runs from 24 to 2160
  // hours. For example, 30 days gives 720 hours.
  const auto& r = bound->Normalised;
  // The credential's ID is drawn inside, so the service names the evidence's subject.
  auto made = app.Machines->CreateAuthorized(p->User.ID, std::chrono::hours(24) * r.LifetimeDays, r.Name, r.Scopes,
                                             r.TargetGrants, operations::EvidenceOf(*approved, "machine_credential", ""));
  if (!made) {
    // A conflict from creation is answered as a name already in use. Any other error is reported
    // and answered with a generic 409.
    if (made.error().is(ErrorKind::conflict)) return writeError(w, 409, "machine credential name is already in use");
    reportError(req, "machine credential not created", made.error());
    return writeError(w, 409, "machine credential could not be created");
  }
  // The answer carries the token next to the credential's JSON. The credentials page built below
  // lists no token.
  writeJSON(w, 200, bj::object{{"credential", machineauth::CredentialJSON(made->Credential)}, {"token", made->Token}});
}

void machineCredentialRevokeBegin(const App& app, Request& req, ResponseWriter& w) {
  if (!checkCSRF(app, req, w)) return;
  auto body = readJSON(req);
  // As with creation, a body that does not parse and one that does not decode share one 400.
  auto in = body ? decode_revoke(*body) : Result<RevokeRequest>(fail(body.error()));
  if (!in) return writeError(w, 400, "invalid revocation request");
  const auth::Principal* p = PrincipalOf(req);
  if (!p || !app.Passkeys) return writeError(w, 409, "revocation approval is unavailable");
  auto bound = bind_revoke(app, std::move(*in), p->User.ID);
  if (!bound) return writeError(w, 404, "credential is unavailable");
  begin(app, req, w, p->User.ID, bound->Binding, revoke_json(bound->Normalised), "revocation approval is unavailable");
}

void machineCredentialRevokeFinish(const App& app, Request& req, ResponseWriter& w) {
  if (!checkCSRF(app, req, w)) return;
  bj::value holder;
  auto finish = read_finish(req, holder);
  // decode_revoke runs only when the finish body was read. Its placeholder error is never shown,
  // because both failures answer the same 400.
  auto in = finish ? decode_revoke(*finish->Request) : Result<RevokeRequest>(fail("invalid"));
  if (!finish || !in) return writeError(w, 400, "invalid revocation approval");
  const auth::Principal* p = PrincipalOf(req);
  if (!p || !app.Passkeys || !app.Machines) return writeError(w, 401, "revocation approval failed");
  // Binding again re-reads the credential from the store. A credential revoked between begin and
  // finish answers 404 before any assertion is checked.
  auto bound = bind_revoke(app, std::move(*in), p->User.ID);
  if (!bound) return writeError(w, 404, "credential is unavailable");
  auto approved = approvedBy(app, p->User.ID, finish->CeremonyToken, bound->Binding, finish->Credential);
  if (!approved) return writeError(w, 401, "revocation approval failed");
  const auto& r = bound->Normalised;
  // The evidence names the credential's ID as its subject. At creation the subject is left empty,
  // because the ID is drawn inside the service.
  if (auto st = app.Machines->RevokeAuthorized(p->User.ID, r.ID, r.Reason,
                                               operations::EvidenceOf(*approved, "machine_credential", r.ID));
      !st) {
    reportError(req, "machine credential not revoked", st.error());
    return writeError(w, 409, "credential could not be revoked");
  }
  writeJSON(w, 200, bj::object{{"revoked", true}});
}

void credentialsPage(const App& app, Request& req, ResponseWriter& w) {
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  if (!principal || !token) return httpserver::text_error(w, 503, "session unavailable");
  ui::CredentialsView v;
  v.DisplayName = principal->User.DisplayName;
  v.PasskeysShort = passkeysShort(app, req, principal->User.ID);
  v.CSRF = std::move(*token);
  // Targets come only from the inventory, so without one the page lists none.
  if (const auto* inv = InventoryOf(app, req)) {
    for (const auto& t : inv->targets) {
      // A target whose policy cannot be read shows an empty policy rather than failing the page.
      auto policy = targets::EffectiveTargetPolicy(app.Store, t);
      v.Targets.push_back({t.id, t.environment, policy ? *policy : std::string()});
    }
  }
  // At most 100 credentials are loaded. Failing to load them fails the whole page with 503.
  auto credentials = app.Store->MachineCredentials(100);
  if (!credentials) {
    reportError(req, "machine credentials not loaded", credentials.error());
    return httpserver::text_error(w, 503, ui::kCredentialsUnavailable);
  }
  // Joins items with ", ": {"a", "b"} gives "a, b", and an empty list gives an empty string.
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  };
  // The machine service's clock is used when it has one, otherwise the system clock.
  const Time now = app.Machines && app.Machines->Now ? app.Machines->Now() : system_now();
  for (const auto& c : *credentials) {
    // Revocation is final and outranks expiry.
    std::string status = c.RevokedAt != Time{} ? "revoked" : c.ExpiresAt > now ? "active" : "expired";
    // The status comparison above is strict, so a credential whose ExpiresAt equals now already
    // shows as expired. A credential whose LastUsedAt is the default Time shows "Never".
    v.Credentials.push_back({c.ID, c.Name, join(c.Scopes), join(c.TargetGrants), timefmt::rfc3339(c.CreatedAt),
                             timefmt::rfc3339(c.ExpiresAt),
                             c.LastUsedAt == Time{} ? std::string("Never") : timefmt::rfc3339(c.LastUsedAt),
                             std::move(status)});
  }
  renderView(w, req, v, ui::RenderCredentials);
}

}  // namespace vost::server
