#pragma once
// Steps every passkey-approved JSON endpoint takes: the request token, the begun ceremony, the
// finish body and the check that the approval is the signed-in operator's own. Each endpoint
// keeps its own messages and status codes; only the steps are shared.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json.hpp"
#include "server/app.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::server {

inline constexpr std::string_view kBadToken = "invalid request token";

// Checks the "X-CSRF-Token" header; without a valid one answers 403 and returns false.
bool checkCSRF(const App& app, const httpserver::Request& req, httpserver::ResponseWriter& w);

// Begins a passkey approval of binding for the operator: the ceremony as the browser takes it.
Result<boost::json::object> beginApproval(const App& app, std::string_view operator_id, std::string_view binding);

// Answers a refused begin or finish: {"error": the endpoint's fixed text, "reason": why, in
// the coordinator's fixed words}, and logs the cause with the request ID.
void writeRefusal(const httpserver::Request& req, httpserver::ResponseWriter& w, int status, std::string_view error,
                  const Error& cause);

// A finish body: {"request", "ceremony_token", "credential"}. Request points into the holder
// given to readApprovalFinish; Credential is the assertion as JSON text.
struct ApprovalFinish {
  const boost::json::value* Request = nullptr;
  std::string CeremonyToken, Credential;
};
// Nothing on a body that is not such an object, an unknown member, an absent or null request
// or credential, or an empty credential text.
std::optional<ApprovalFinish> readApprovalFinish(httpserver::Request& req, boost::json::value& holder);

// The approval, with its evidence, when the assertion finishes the ceremony over binding and
// belongs to the operator; nothing otherwise.
std::optional<authwebauthn::Approval> approvedBy(const App& app, std::string_view operator_id,
                                                 std::string_view ceremony_token, std::string_view binding,
                                                 std::string_view credential);

}  // namespace vost::server
