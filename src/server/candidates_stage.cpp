// Staging forms. Both stage under the stager's process-wide gate; a pull or a full hash of a
// large artifact may outlast the write deadline, so it is lifted: the registry's low-speed
// limit and the request's stop token end a stalled pull instead, which frees the gate.
#include "server/candidates_stage.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "candidates/stager.hpp"
#include "inventory/inventory.hpp"
#include "platform/text.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/notices.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "web/authhttp/form.hpp"

namespace vost::server {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::text_error;

namespace {

constexpr std::size_t kFormLimit = 512 * 1024;

void not_found(ResponseWriter& w) { text_error(w, 404, "404 page not found"); }

// The target named by the path, when it and its host are in the inventory.
const inventory::Target* target_of(const App& app, Request& req) {
  const auto* inv = InventoryOf(app, req);
  if (!inv) return nullptr;
  const auto* target = inv->FindTarget(req.path_value("target"));
  if (!target || !inv->FindHost(target->host_id)) return nullptr;
  return target;
}

// A form body of at most kFormLimit bytes, then the query.
Result<authhttp::Form> read_form(Request& req) {
  authhttp::Form form;
  if (req.method == "POST" && text::media_type(req.headers.get("Content-Type")) == "application/x-www-form-urlencoded") {
    auto body = httpserver::read_body(req, kFormLimit + 1);
    if (!body) return fail(body.error());
    if (body->size() > kFormLimit) return fail("form body exceeds limit", ErrorKind::too_large);
    if (auto st = authhttp::ParseQuery(*body, form); !st) return fail(st.error());
  }
  if (auto st = authhttp::ParseQuery(req.query, form); !st) return fail(st.error());
  return form;
}

// Exactly these fields, each once.
bool exactly(const authhttp::Form& form, std::initializer_list<std::string_view> fields) {
  if (form.All().size() != fields.size()) return false;
  return std::all_of(fields.begin(), fields.end(), [&](std::string_view f) { return form.Values(f).size() == 1; });
}

std::string target_page(const inventory::Target& target, std::string_view notice) {
  return withNotice("/app/targets/" + target.id + "/", notice);
}

// What the operator can do about a staging that failed, by its kind; fixed and bounded.
std::string_view stage_notice(const Error& e) {
  switch (e.kind) {
    case ErrorKind::not_found: return kNoticeCandidateNotFound;
    case ErrorKind::invalid: return kNoticeCandidateMismatch;
    case ErrorKind::unavailable: return kNoticeRegistryUnavailable;
    case ErrorKind::timeout: return kNoticeCandidateTimedOut;
    case ErrorKind::cancelled: return kNoticeCandidateCancelled;
    default: return kNoticeCandidateNotRecorded;
  }
}

// Back to the target page with the notice and the package form's values, each kept only
// when short enough to be one that the form accepts.
void back_to_form(ResponseWriter& w, const inventory::Target& target, std::string_view notice,
                  const authhttp::Form* form) {
  std::string to = withNotice("/app/targets/" + target.id + "/", notice);
  if (form)
    for (std::string_view field : {"version", "sha256", "configuration_sha256"}) {
      std::string_view value = form->Get(field);
      if (!value.empty() && value.size() <= 128) to += "&" + std::string(field) + "=" + queryEscape(value);
    }
  httpserver::redirect(w, to, 303);
}

}  // namespace

void stagePackageCandidate(const App& app, Request& req, ResponseWriter& w) {
  const auto* target = target_of(app, req);
  if (!target) return not_found(w);
  auto form = read_form(req);
  const auth::Principal* principal = PrincipalOf(req);
  if (!form || !principal || !verifyFormCSRF(app, req, form->Get("csrf"))) return text_error(w, 403, "invalid request");
  if (!exactly(*form, {"csrf", "version", "sha256", "configuration_sha256"}))
    return text_error(w, 400, "candidate request contains undeclared fields");
  auto revision = app.Store->ConfigurationRevision(target->id, form->Get("configuration_sha256"));
  if (!revision) {
    if (!revision.error().is(ErrorKind::not_found) && !revision.error().is(ErrorKind::invalid)) {
      reportError(req, "configuration revision lookup failed", revision.error());
      return text_error(w, 503, "configuration revision lookup failed");
    }
    return back_to_form(w, *target, kNoticeCandidateNoRevision, &*form);
  }

  (void)w.clear_write_deadline();
  auto staged = app.Candidates->Stage({.Stop = req.stop}, principal->User.ID,
                                      {.TargetID = target->id,
                                       .Version = std::string(form->Get("version")),
                                       .SHA256 = std::string(form->Get("sha256")),
                                       .ConfigurationSHA256 = std::string(form->Get("configuration_sha256"))});
  if (!staged) {
    // The operator sees a fixed notice; why the registry or the manifest refused goes to the log.
    reportError(req, "package candidate could not be verified", staged.error());
    return back_to_form(w, *target, stage_notice(staged.error()), &*form);
  }
  const bool fresh = staged->Status == candidates::kStaged;
  httpserver::redirect(w, target_page(*target, fresh ? kNoticeCandidateStaged : kNoticeCandidateKept), 303);
}

void stageBuildCandidate(const App& app, Request& req, ResponseWriter& w) {
  const auto* target = target_of(app, req);
  if (!target) return not_found(w);
  auto form = read_form(req);
  const auth::Principal* principal = PrincipalOf(req);
  if (!form || !principal || !verifyFormCSRF(app, req, form->Get("csrf")) ||
      !exactly(*form, {"csrf", "configuration_sha256"}))
    return text_error(w, 403, "invalid request");

  (void)w.clear_write_deadline();
  auto staged = app.Candidates->StageBuild(
      {.Stop = req.stop}, principal->User.ID,
      {.TargetID = target->id,
       .JobID = std::string(req.path_value("job")),
       .ConfigurationSHA256 = std::string(form->Get("configuration_sha256"))});
  if (staged) {
    const bool fresh = staged->Status == candidates::kStaged;
    return httpserver::redirect(w, target_page(*target, fresh ? kNoticeBuildStaged : kNoticeCandidateKept),
                                303);
  }
  using candidates::BuildRefusal;
  const auto& why = staged.error();
  std::string_view notice = kNoticeBuildNotRecorded;
  switch (why.Refusal) {
    case BuildRefusal::target_unmanaged:
    case BuildRefusal::job_not_found:
      if (!why.Cause.is(ErrorKind::not_found)) reportError(req, "build job lookup failed", why.Cause);
      notice = kNoticeBuildNotFound;
      break;
    case BuildRefusal::revision_unavailable:
      if (!why.Cause.is(ErrorKind::not_found))
        reportError(req, "configuration revision lookup failed", why.Cause);
      notice = kNoticeBuildNoRevision;
      break;
    case BuildRefusal::not_eligible:
      notice = kNoticeBuildNotEligible;
      break;
    case BuildRefusal::artifact_unavailable:
      reportError(req, "verified artifact is unavailable", why.Cause);
      notice = kNoticeBuildArtifact;
      break;
    case BuildRefusal::recovery_policy_unavailable:
      notice = kNoticeBuildNoPolicy;
      break;
    case BuildRefusal::identifier_unavailable:
    case BuildRefusal::not_recorded:
      reportError(req, "candidate could not be recorded", why.Cause);
      break;
    case BuildRefusal::cancelled:
      notice = why.Cause.is(ErrorKind::timeout) ? kNoticeBuildTimedOut : kNoticeBuildCancelled;
      break;
  }
  back_to_form(w, *target, notice, nullptr);
}

}  // namespace vost::server
