// The configuration page and the save and export routes. Saving starts from what the host
// runs now: its digest must be the one the form was rendered with, and its service
// specification is carried into the revision, never taken from the browser.
#include "server/configuration.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "configuration/form.hpp"
#include "configuration/revision.hpp"
#include "inventory/inventory.hpp"
#include "platform/json.hpp"
#include "platform/json_indent.hpp"
#include "platform/timefmt.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/notices.hpp"
#include "server/passkeys_page.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "ui/configuration_view.hpp"
#include "web/authhttp/form.hpp"

namespace vost::server {

namespace bj = boost::json;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::text_error;

namespace {

constexpr std::size_t kSaveBodyLimit = 512 * 1024;
// Staging copies a document of at most a few hundred KiB; the agent answers at once.
constexpr std::chrono::seconds kStageDeadline{60};
constexpr int kHistoryLimit = 50;

// The target named by the path, its host and its configuration policy; all must exist.
struct Scope {
  const inventory::Target& target;
  const inventory::Host& host;
  const inventory::ConfigurationPolicy& policy;
};

std::optional<Scope> scope_of(const App& app, Request& req) {
  const auto* inv = InventoryOf(app, req);
  if (!inv) return std::nullopt;
  const auto* target = inv->FindTarget(req.path_value("target"));
  if (!target) return std::nullopt;
  const auto* host = inv->FindHost(target->host_id);
  const auto* policy = inv->FindConfigurationPolicy(target->configuration_policy);
  if (!host || !policy) return std::nullopt;
  return Scope{*target, *host, *policy};
}

void not_found(ResponseWriter& w) { text_error(w, 404, "404 page not found"); }

std::string page_path(const inventory::Target& target) { return "/app/targets/" + target.id + "/configuration/"; }

// A stored value shown in its field: only when it has the field's type.
std::string field_text(const inventory::EnvironmentField& field, const std::string* raw) {
  if (!raw) return {};
  auto v = json::parse(*raw);
  if (!v) return {};
  if (field.type == "string" && v->is_string()) return std::string(v->get_string());
  if (field.type == "boolean" && v->is_bool()) return v->get_bool() ? "true" : "false";
  if (field.type == "integer" && v->is_int64()) return std::to_string(v->get_int64());
  return {};
}

}  // namespace

void configurationPage(const App& app, Request& req, ResponseWriter& w) {
  auto scope = scope_of(app, req);
  if (!scope) return not_found(w);
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  if (!principal || !token) return text_error(w, 503, "session unavailable");
  ui::ConfigurationView v;
  v.DisplayName = principal->User.DisplayName;
  v.PasskeysShort = passkeysShort(app, req, principal->User.ID);
  v.CSRF = std::move(*token);
  v.TargetID = scope->target.id;
  v.Service = scope->target.service;
  v.Environment = scope->target.environment;
  v.Message = noticeOf(req);

  auto current = app.Hosts.Configuration(req.stop, scope->host, scope->target.id);
  if (!current) {
    // The history and its exports need no host; saving does.
    if (!current.error().is(ErrorKind::cancelled)) reportError(req, "host configuration not read", current.error());
    v.HostUnavailable = true;
  } else {
    v.BaseDigest = current->Digest;
    auto indented = json::indent(current->Spec);
    v.ServiceSpec = indented ? std::move(*indented) : current->Spec;

    // Values of the revision the host runs, when the console authored it. Any other failure
    // must not render an empty form: saving it would drop every value and secret reference.
    std::map<std::string, std::string> environment;
    std::vector<std::string> selected;
    auto running = app.Store->ConfigurationRevision(scope->target.id, current->Digest);
    if (running) {
      auto env = configuration::DecodeEnvironment(running->Environment);
      auto refs = configuration::DecodeSecretReferences(running->SecretReferences);
      if (!env || !refs) {
        reportError(req, "running configuration revision unreadable", !env ? env.error() : refs.error());
        return text_error(w, 503, "configuration state unavailable");
      }
      environment = std::move(*env);
      selected = std::move(*refs);
    } else if (running.error().is(ErrorKind::not_found)) {
      v.NotAuthored = true;
    } else {
      reportError(req, "running configuration revision lookup failed", running.error());
      return text_error(w, 503, "configuration state unavailable");
    }
    for (const auto& field : scope->policy.environment) {
      auto it = environment.find(field.key);
      v.Fields.push_back({field.key, field.type, field_text(field, it == environment.end() ? nullptr : &it->second),
                          field.required, field.allowed_values});
    }
    for (const auto& name : scope->policy.secret_references)
      v.Secrets.push_back({name, std::find(selected.begin(), selected.end(), name) != selected.end()});
  }
  if (auto revisions = app.Store->ConfigurationRevisions(scope->target.id, kHistoryLimit)) {
    for (const auto& r : *revisions)
      v.Revisions.push_back({r.Digest, r.BaseDigest, r.CreatorID, timefmt::rfc3339(r.CreatedAt),
                             current && r.Digest == current->Digest});
  } else {
    reportError(req, "configuration history lookup failed", revisions.error());
  }

  renderView(w, req, v, ui::RenderConfiguration);
}

void configurationSave(const App& app, Request& req, ResponseWriter& w) {
  auto scope = scope_of(app, req);
  if (!scope) return not_found(w);
  auto form = authhttp::ParseForm(req, kSaveBodyLimit);
  if (!form || !verifyFormCSRF(app, req, form->Get("csrf"))) return text_error(w, 403, "invalid request");
  const auth::Principal* principal = PrincipalOf(req);
  if (!principal) return text_error(w, 403, "invalid request");
  if (!configuration::CheckFormFields(scope->policy, form->All()))
    return text_error(w, 400, "configuration contains undeclared fields");

  const std::string changed = "configuration changed; refresh before saving";
  auto current = app.Hosts.Configuration(req.stop, scope->host, scope->target.id);
  if (!current) {
    reportError(req, "host configuration not read", current.error());
    return text_error(w, 409, changed);
  }
  if (form->Get("base_digest") != current->Digest) return text_error(w, 409, changed);

  auto selection = configuration::ReadSelection(scope->policy, form->All());
  if (!selection) return text_error(w, 400, selection.error().message);
  auto revision = configuration::Build(scope->policy, scope->target, current->Digest, current->Spec,
                                       std::move(selection->Environment), std::move(selection->SecretReferences));
  if (!revision) return text_error(w, 400, "configuration is invalid: " + revision.error().message);

  // The same values on the same base make the same revision: a second save (a double click)
  // finds it recorded. It is staged on the host again all the same, which the host does
  // idempotently, so that a host that lost it is repaired.
  const std::string exists = withNotice(page_path(scope->target), kNoticeRevisionKept);
  auto recorded = app.Store->ConfigurationRevision(scope->target.id, revision->Digest);
  if (!recorded && !recorded.error().is(ErrorKind::not_found)) {
    reportError(req, "configuration revision lookup failed", recorded.error());
    return text_error(w, 500, "configuration could not be recorded");
  }

  auto document = configuration::JSON(*revision);
  auto environment = configuration::EnvironmentJSON(revision->document);
  if (!document || !environment) {
    reportError(req, "configuration not serialized", !document ? document.error() : environment.error());
    return text_error(w, 500, "configuration could not be serialized");
  }
  auto staged = app.Hosts.StageConfiguration(req.stop, sshclient::deadline_in(kStageDeadline), scope->host,
                                             scope->target.id, *document);
  if (!staged) {
    reportError(req, "configuration revision not staged", staged.error());
    return text_error(w, 409, "managed host rejected the configuration revision");
  }
  if (recorded) return httpserver::redirect(w, exists, 303);

  Time now = system_now();
  auto id = randomID(18);
  auto audit_id = randomID(18);
  if (!id || !audit_id) {
    reportError(req, "configuration identifiers unavailable", !id ? id.error() : audit_id.error());
    return text_error(w, 500, "configuration could not be recorded");
  }
  store::ConfigurationRevision record{*id,
                                      scope->target.id,
                                      revision->document.BaseDigest,
                                      revision->Digest,
                                      principal->User.ID,
                                      revision->document.ServiceSpec,
                                      *environment,
                                      configuration::SecretReferencesJSON(revision->document),
                                      now};
  store::Audit audit{*audit_id, principal->User.ID, "configuration.stage", "configuration", revision->Digest,
                     "A validated configuration revision was staged on its managed host.", now};
  if (auto saved = app.Store->SaveConfigurationRevision(record, audit); !saved) {
    // Another save of the same revision recorded it first.
    if (saved.error().is(ErrorKind::conflict)) return httpserver::redirect(w, exists, 303);
    reportError(req, "staged configuration revision not recorded", saved.error());
    return text_error(w, 500, "configuration was staged but could not be recorded");
  }
  httpserver::redirect(w, withNotice(page_path(scope->target), kNoticeRevisionStaged), 303);
}

void configurationExport(const App& app, Request& req, ResponseWriter& w) {
  auto scope = scope_of(app, req);
  std::string_view digest = req.path_value("digest");
  if (!scope || digest.size() != 64) return not_found(w);
  auto record = app.Store->ConfigurationRevision(scope->target.id, digest);
  if (!record) {
    if (!record.error().is(ErrorKind::not_found)) reportError(req, "configuration revision lookup failed", record.error());
    return not_found(w);
  }

  // Rebuilt under the target's policy as it stands now: a record it no longer admits, or one
  // whose bytes do not give its digest, is not handed out.
  auto environment = configuration::DecodeEnvironment(record->Environment);
  auto references = configuration::DecodeSecretReferences(record->SecretReferences);
  Result<configuration::Revision> revision = fail("configuration record is invalid");
  if (environment && references)
    revision = configuration::Build(scope->policy, scope->target, record->BaseDigest, record->ServiceSpec,
                                    std::move(*environment), std::move(*references));
  auto document = revision ? configuration::JSON(*revision) : Result<std::string>(fail(revision.error()));
  if (!document || revision->Digest != digest) return text_error(w, 500, "configuration record is invalid");

  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.headers().set("Content-Disposition",
                  "attachment; filename=\"" + scope->target.id + "-" + std::string(digest) + ".json\"");
  w.write_header(200);
  (void)w.write(*document);
}

}  // namespace vost::server
