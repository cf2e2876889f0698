// The console's route table. Each row: method and pattern, guard, handler.
#include "server/app.hpp"
#include "server/builds_page.hpp"
#include "server/candidates_stage.hpp"
#include "server/configuration.hpp"
#include "server/deployments.hpp"
#include "server/forge_webhook.hpp"
#include "server/guards.hpp"
#include "server/health.hpp"
#include "server/hosts.hpp"
#include "server/machine_api.hpp"
#include "server/machine_credentials.hpp"
#include "server/overview.hpp"
#include "server/passkeys_page.hpp"
#include "server/probes.hpp"
#include "server/router.hpp"
#include "server/signin.hpp"
#include "server/target_page.hpp"
#include "server/throttle.hpp"
#include "server/worker_api.hpp"
#include "server/worker_git.hpp"
#include "store/records.hpp"
#include "targets/shared_observer.hpp"
#include "ui/assets.hpp"

namespace vost::server {

namespace {

// Requests one machine credential or one worker runs at once: far below the server's handler
// cap, so one holder can neither starve the others nor fan out sessions to every host.
constexpr std::size_t kRequestsPerHolder = 8;
// Lease long polls waiting at once: one per worker, and well below the handler cap in all.
constexpr std::size_t kLeaseWaits = 64;

// Gives LimitConcurrency the ID of the record stored under key, or an empty string when the
// request carries none. The key is captured by reference, so it must outlive the returned
// function.
template <class T>
std::function<std::string(const httpserver::Request&)> holderID(const httpserver::Key<T>& key) {
  return [&key](const httpserver::Request& r) {
    const T* held = r.value(key);
    return held ? held->ID : std::string();
  };
}

// The machine API's observations: through the host client, shared by simultaneous requests.
struct MachineObserver {
  explicit MachineObserver(const host::Client& hosts) : client(hosts) {}
  // client is declared before shared, so it is built first and shared is handed a constructed
  // client; reordering the members would break that.
  targets::ClientObserver client;
  targets::SharedObserver shared{client};
};

}  // namespace

// Builds every route row and registers them in order. The handlers share the limiters, caps and
// observer made here through shared pointers, so those live as long as the routes that hold them.
Status registerRoutes(Router& r, const App& app) {
  // Each row lambda copies this pointer, so app must outlive the router r.
  const App* a = &app;
  const auto overview = NewOverview(overviewSources(app));
  // A ceremony limiter set on the App is used; otherwise a new one is made, and either way it is
  // shared by the login-begin and enroll-begin rows.
  auto ceremonies = app.CeremonyLimit ? app.CeremonyLimit : std::make_shared<CeremonyLimiter>();
  // All machine routes share one cap, while all worker routes and the Git proxy share another, so
  // a holder's kRequestsPerHolder counts across all of those routes.
  auto machineCap = std::make_shared<ConcurrencyCap>(kRequestsPerHolder);
  auto workerCap = std::make_shared<ConcurrencyCap>(kRequestsPerHolder);
  // Built from 1 and kLeaseWaits and passed only to workerLease, by reference.
  auto leaseWaits = std::make_shared<ConcurrencyCap>(1, kLeaseWaits);
  // Machine reads observing the same target at the same moment share one SSH session.
  auto observer = std::make_shared<MachineObserver>(app.Hosts);
  // The scope guard wraps the cap, so the guard runs first and the cap then reads its holder from
  // machineContextKey.
  auto machine = [&](const char* scope, httpserver::Handler h) {
    return requireMachineScope(app, scope,
                               LimitConcurrency(machineCap, holderID(machineContextKey<store::MachineCredential>()), std::move(h)));
  };
  // Same shape as machine: requireWorkerCredential outside, the cap inside with its holder from
  // workerContextKey.
  auto worker = [&](httpserver::Handler h) {
    return requireWorkerCredential(app, LimitConcurrency(workerCap, holderID(workerContextKey<store::Worker>()), std::move(h)));
  };
  // The Git proxy's credential is the attempt's lease: its holder is the attempt.
  auto git = LimitConcurrency(
      workerCap, [](const httpserver::Request& r) { return "attempt:" + std::string(r.path_value("attempt")); },
      [a](auto& req, auto& w) { workerGit(*a, req, w); });
  // A pattern in the router's "METHOD /path" form and the handler registered with it.
  struct Row {
    const char* pattern;
    httpserver::Handler handler;
  };
  // Handle refuses conflicting pairs. "GET /app/targets/{target}/{$}" and "GET
  // /app/targets/{target}/configuration/" can both be registered because {$} against the literal
  // "configuration" is disjoint.
  Row rows[] = {
      {"GET /{$}", root},
      {"GET /healthz", health},
      {"GET /readyz", [a](auto& req, auto& w) { ready(*a, req, w); }},
      {"GET /launch-readyz", [a](auto& req, auto& w) { launchReady(*a, req, w); }},
      {"GET /assets/console.css", asset("text/css; charset=utf-8", app.Stylesheet)},
      {"GET /assets/passkeys.js", asset("text/javascript; charset=utf-8", app.PasskeyScript)},
      {"GET /assets/favicon.svg", asset(ui::FaviconSVG().ContentType, ui::FaviconSVG().Body)},
      {"GET /favicon.ico", asset(ui::FaviconSVG().ContentType, ui::FaviconSVG().Body)},
      {"GET /login/", [a](auto& req, auto& w) { loginPage(*a, req, w); }},
      {"GET /enroll/", [a](auto& req, auto& w) { enrollPage(*a, req, w); }},
      {"POST /api/auth/login/begin", LimitCeremonies(ceremonies, [a](auto& req, auto& w) { loginBegin(*a, req, w); })},
      {"POST /api/auth/login/finish", [a](auto& req, auto& w) { loginFinish(*a, req, w); }},
      {"POST /api/auth/enroll/begin", LimitCeremonies(ceremonies, [a](auto& req, auto& w) { enrollBegin(*a, req, w); })},
      {"POST /api/auth/enroll/finish", [a](auto& req, auto& w) { enrollFinish(*a, req, w); }},
      {"POST /api/auth/register/begin", requireSession([a](auto& req, auto& w) { registrationBegin(*a, req, w); })},
      {"POST /api/auth/register/finish", requireSession([a](auto& req, auto& w) { registrationFinish(*a, req, w); })},
      {"POST /api/auth/passkeys/remove/begin",
       requireSession([a](auto& req, auto& w) { credentialRemovalBegin(*a, req, w); })},
      {"POST /api/auth/passkeys/remove/finish",
       requireSession([a](auto& req, auto& w) { credentialRemovalFinish(*a, req, w); })},
      {"GET /account/passkeys/", requireSession([a](auto& req, auto& w) { passkeysPage(*a, req, w); })},
      {"POST /logout/", requireSession([a](auto& req, auto& w) { logout(*a, req, w); })},
      {"GET /app/", requireSession(overviewPage(overview))},
      {"GET /api/events", requireSession(statusEvents(overview))},
      {"GET /app/targets/{target}/{$}", requireSession([a](auto& req, auto& w) { targetPage(*a, req, w); })},
      {"POST /api/v1/workers/register", [a](auto& req, auto& w) { workerRegister(*a, req, w); }},
      {"POST /api/v1/workers/lease", worker([a, leaseWaits](auto& req, auto& w) { workerLease(*a, req, w, *leaseWaits); })},
      {"POST /api/v1/workers/heartbeat",
       worker([a](auto& req, auto& w) { workerHeartbeat(*a, req, w); })},
      {"POST /api/v1/workers/progress",
       worker([a](auto& req, auto& w) { workerProgress(*a, req, w); })},
      {"POST /api/v1/workers/complete",
       worker([a](auto& req, auto& w) { workerComplete(*a, req, w); })},
      {"HEAD /api/v1/workers/attempts/{attempt}/blobs/{digest}",
       worker([a](auto& req, auto& w) { workerBlobOffset(*a, req, w); })},
      {"PUT /api/v1/workers/attempts/{attempt}/blobs/{digest}",
       worker([a](auto& req, auto& w) { workerBlobUpload(*a, req, w); })},
      // The lease token is the proxy's credential: no worker guard.
      {"GET /api/v1/workers/attempts/{attempt}/git/{endpoint...}", git},
      {"POST /api/v1/workers/attempts/{attempt}/git/{endpoint...}", git},
      {"POST /hooks/gitea/{source}", [a](auto& req, auto& w) { forgeWebhook(*a, req, w); }},
      {"GET /app/targets/{target}/configuration/",
       requireSession([a](auto& req, auto& w) { configurationPage(*a, req, w); })},
      {"POST /app/targets/{target}/configuration/",
       requireSession([a](auto& req, auto& w) { configurationSave(*a, req, w); })},
      {"GET /app/targets/{target}/configuration/{digest}/export",
       requireSession([a](auto& req, auto& w) { configurationExport(*a, req, w); })},
      {"POST /app/targets/{target}/candidates/stage",
       requireSession([a](auto& req, auto& w) { stagePackageCandidate(*a, req, w); })},
      {"POST /app/targets/{target}/builds/{job}/stage",
       requireSession([a](auto& req, auto& w) { stageBuildCandidate(*a, req, w); })},
      {"POST /api/operations/activate/begin", requireSession([a](auto& req, auto& w) { activationBegin(*a, req, w); })},
      {"POST /api/operations/rollback/begin", requireSession([a](auto& req, auto& w) { rollbackBegin(*a, req, w); })},
      {"POST /api/operations/finish", requireSession([a](auto& req, auto& w) { operationFinish(*a, req, w); })},
      {"GET /api/operations/{operation}", requireSession([a](auto& req, auto& w) { operationStatus(*a, req, w); })},
      {"POST /api/targets/policy/begin", requireSession([a](auto& req, auto& w) { targetPolicyBegin(*a, req, w); })},
      {"POST /api/targets/policy/finish", requireSession([a](auto& req, auto& w) { targetPolicyFinish(*a, req, w); })},
      {"GET /app/builds/", requireSession([a](auto& req, auto& w) { buildsPage(*a, req, w); })},
      {"POST /app/builds/onboard", requireSession([a](auto& req, auto& w) { buildOnboard(*a, req, w); })},
      {"GET /app/hosts/", requireSession([a](auto& req, auto& w) { hostsPage(*a, req, w); })},
      {"GET /app/audits/", requireSession([a](auto& req, auto& w) { auditsPage(*a, req, w); })},
      {"GET /app/health/", requireSession([a](auto& req, auto& w) { healthPage(*a, req, w); })},
      {"GET /metrics", metricsRoute(app)},
      {"POST /api/hosts/create/begin", requireSession([a](auto& req, auto& w) { hostCreateBegin(*a, req, w); })},
      {"POST /api/hosts/create/finish", requireSession([a](auto& req, auto& w) { hostCreateFinish(*a, req, w); })},
      {"POST /app/hosts/receipt/", requireSession([a](auto& req, auto& w) { hostReceiptImport(*a, req, w); })},
      {"GET /app/credentials/", requireSession([a](auto& req, auto& w) { credentialsPage(*a, req, w); })},
      {"POST /api/machine-credentials/create/begin",
       requireSession([a](auto& req, auto& w) { machineCredentialCreateBegin(*a, req, w); })},
      {"POST /api/machine-credentials/create/finish",
       requireSession([a](auto& req, auto& w) { machineCredentialCreateFinish(*a, req, w); })},
      {"POST /api/machine-credentials/revoke/begin",
       requireSession([a](auto& req, auto& w) { machineCredentialRevokeBegin(*a, req, w); })},
      {"POST /api/machine-credentials/revoke/finish",
       requireSession([a](auto& req, auto& w) { machineCredentialRevokeFinish(*a, req, w); })},
      {"GET /api/v1/targets",
       machine("services:read", [a, observer](auto& req, auto& w) { machineTargets(*a, req, w, observer->shared); })},
      {"GET /api/v1/targets/{target}",
       machine("services:read", [a, observer](auto& req, auto& w) { machineTarget(*a, req, w, observer->shared); })},
      {"GET /api/v1/targets/{target}/candidates",
       machine("candidates:read", [a](auto& req, auto& w) { machineCandidates(*a, req, w); })},
      {"GET /api/v1/targets/{target}/operations",
       machine("operations:read", [a](auto& req, auto& w) { machineOperations(*a, req, w); })},
      {"GET /api/v1/targets/{target}/configurations",
       machine("configurations:read", [a](auto& req, auto& w) { machineConfigurations(*a, req, w); })},
      {"POST /api/v1/candidates/stage",
       machine("candidates:stage", [a](auto& req, auto& w) { machineStage(*a, req, w); })},
      {"POST /api/v1/targets/{target}/activate",
       machine("operations:activate_nonproduction", [a](auto& req, auto& w) { machineActivate(*a, req, w); })},
  };
  // The first refused row ends registration with its error. Rows before it stay registered in r,
  // and each handler is moved out of rows.
  for (auto& row : rows)
    if (auto st = r.Handle(row.pattern, std::move(row.handler)); !st) return st;
  return {};
}

// The method is ignored. Worker attempt paths, which carry blob uploads and the Git proxy, get 0;
// every other path gets 1 MiB and one byte, 1,048,577.
std::size_t BodyReadAhead(std::string_view, std::string_view path) {
  if (path.starts_with("/api/v1/workers/attempts/")) return 0;
  return (std::size_t{1} << 20) + 1;
}

}  // namespace vost::server
