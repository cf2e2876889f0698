/*
 * Holds the steps that passkey approval endpoints share, in the order an endpoint uses them: the
 * CSRF check, beginning a ceremony over a binding, reading the finish body, and accepting the
 * finished assertion only when it belongs to the signed-in operator. Every passkey call goes
 * through app.Passkeys without a null check; App::Handler refuses to start when that service is
 * absent.
 */
#include "server/approval_steps.hpp"

#include <utility>

#include "operations/rules.hpp"
#include "server/csrf.hpp"
#include "server/respond.hpp"
#include "web/authhttp/passkey.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::server {

namespace bj = boost::json;

bool checkCSRF(const App& app, const httpserver::Request& req, httpserver::ResponseWriter& w) {
  if (verifyCSRF(app, req)) return true;
  writeError(w, 403, kBadToken);
  return false;
}

void writeRefusal(const httpserver::Request& req, httpserver::ResponseWriter& w, int status, std::string_view error,
                  const Error& cause) {
  reportError(req, error, cause);
  writeJSON(w, status, bj::object{{"error", error}, {"reason", operations::RefusalReason(cause)}});
}

Result<bj::object> beginApproval(const App& app, std::string_view operator_id, std::string_view binding) {
  auto begun = app.Passkeys->BeginApproval(operator_id, binding);
  if (!begun) return fail(begun.error());
  return authhttp::PasskeyBeginJSON(*begun);
}

// holder owns the parsed body, and Request points into it, so the result is valid only while
// holder lives.
std::optional<ApprovalFinish> readApprovalFinish(httpserver::Request& req, bj::value& holder) {
  auto v = readJSON(req);
  if (!v) return std::nullopt;
  holder = std::move(*v);
  auto f = json::Fields::of(holder);
  ApprovalFinish out;
  const bj::value* credential = nullptr;
  // Any failed member read, or a failed final finish check on the object, yields nothing.
  if (!f || !f->value("request", out.Request) || !f->text("ceremony_token", out.CeremonyToken) ||
      !f->value("credential", credential) || !f->finish())
    return std::nullopt;
  if (!out.Request || !credential) return std::nullopt;
  out.Credential = json::encode(*credential);
  // An empty JSON string encodes as two quote characters, so a credential sent as "" is refused
  // here.
  if (out.Credential == "\"\"") return std::nullopt;
  return out;
}

std::optional<authwebauthn::Approval> approvedBy(const App& app, std::string_view operator_id,
                                                 std::string_view ceremony_token, std::string_view binding,
                                                 std::string_view credential) {
  auto approved = app.Passkeys->FinishApproval(ceremony_token, binding, credential);
  // A failed finish and an assertion by someone other than the operator both give nothing, and the
  // error detail is dropped.
  if (!approved || approved->User.ID != operator_id) return std::nullopt;
  return std::move(*approved);
}

}  // namespace vost::server
