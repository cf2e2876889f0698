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
#include "server/worker_api.hpp"
#include "server/worker_git.hpp"
#include "ui/assets.hpp"

namespace vost::server {

Status registerRoutes(Router& r, const App& app) {
  const App* a = &app;
  const auto overview = NewOverview(overviewSources(app));
  struct Row {
    const char* pattern;
    httpserver::Handler handler;
  };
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
      {"POST /api/auth/login/begin", [a](auto& req, auto& w) { loginBegin(*a, req, w); }},
      {"POST /api/auth/login/finish", [a](auto& req, auto& w) { loginFinish(*a, req, w); }},
      {"POST /api/auth/enroll/begin", [a](auto& req, auto& w) { enrollBegin(*a, req, w); }},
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
      {"POST /api/v1/workers/lease", requireWorkerCredential(app, [a](auto& req, auto& w) { workerLease(*a, req, w); })},
      {"POST /api/v1/workers/heartbeat",
       requireWorkerCredential(app, [a](auto& req, auto& w) { workerHeartbeat(*a, req, w); })},
      {"POST /api/v1/workers/progress",
       requireWorkerCredential(app, [a](auto& req, auto& w) { workerProgress(*a, req, w); })},
      {"POST /api/v1/workers/complete",
       requireWorkerCredential(app, [a](auto& req, auto& w) { workerComplete(*a, req, w); })},
      {"HEAD /api/v1/workers/attempts/{attempt}/blobs/{digest}",
       requireWorkerCredential(app, [a](auto& req, auto& w) { workerBlobOffset(*a, req, w); })},
      {"PUT /api/v1/workers/attempts/{attempt}/blobs/{digest}",
       requireWorkerCredential(app, [a](auto& req, auto& w) { workerBlobUpload(*a, req, w); })},
      // The lease token is the proxy's credential: no worker guard.
      {"GET /api/v1/workers/attempts/{attempt}/git/{endpoint...}", [a](auto& req, auto& w) { workerGit(*a, req, w); }},
      {"POST /api/v1/workers/attempts/{attempt}/git/{endpoint...}", [a](auto& req, auto& w) { workerGit(*a, req, w); }},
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
      {"GET /api/v1/targets", requireMachineScope(app, "services:read", [a](auto& req, auto& w) { machineTargets(*a, req, w); })},
      {"GET /api/v1/targets/{target}",
       requireMachineScope(app, "services:read", [a](auto& req, auto& w) { machineTarget(*a, req, w); })},
      {"GET /api/v1/targets/{target}/candidates",
       requireMachineScope(app, "candidates:read", [a](auto& req, auto& w) { machineCandidates(*a, req, w); })},
      {"GET /api/v1/targets/{target}/operations",
       requireMachineScope(app, "operations:read", [a](auto& req, auto& w) { machineOperations(*a, req, w); })},
      {"GET /api/v1/targets/{target}/configurations",
       requireMachineScope(app, "configurations:read", [a](auto& req, auto& w) { machineConfigurations(*a, req, w); })},
      {"POST /api/v1/candidates/stage",
       requireMachineScope(app, "candidates:stage", [a](auto& req, auto& w) { machineStage(*a, req, w); })},
      {"POST /api/v1/targets/{target}/activate",
       requireMachineScope(app, "operations:activate_nonproduction",
                           [a](auto& req, auto& w) { machineActivate(*a, req, w); })},
  };
  for (auto& row : rows)
    if (auto st = r.Handle(row.pattern, std::move(row.handler)); !st) return st;
  return {};
}

}  // namespace vost::server
