// Host onboarding endpoints and the hosts and audits pages. Creation is approved by a passkey
// over the console binding of the normalised request; the finish call forms those bytes again
// from the request it carries, so an approval covers exactly the host it was shown.
#include "server/hosts.hpp"

#include "approval/payload.hpp"
#include "inventory/inventory.hpp"
#include "onboarding/onboarding.hpp"
#include "operations/coordinator.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_indent.hpp"
#include "platform/timefmt.hpp"
#include "server/approval_steps.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/notices.hpp"
#include "server/passkeys_page.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "ui/hosts_view.hpp"
#include "web/authhttp/form.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::server {

namespace bj = boost::json;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::size_t kReceiptBodyLimit = 512 * 1024;
constexpr int kPendingHostsShown = 100;
constexpr int kAuditsShown = 100;
// The page walks only the newest links of each chain, so its cost stays flat as the trail
// grows; the admin audit-verify command walks everything.
constexpr std::int64_t kChainWindow = 500;
constexpr std::string_view kObservePrefix = "vost-observe@";
constexpr std::string_view kIDInInventory = "host ID is already in the inventory";

// The members of a host request. Absent members stay empty (port 0), so normalisation,
// not decoding, refuses them.
Result<onboarding::CreateInput> decode_host_request(const bj::value& v) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  onboarding::CreateInput in;
  if (auto s = f->text("id", in.ID); !s) return fail(s.error());
  if (auto s = f->text("name", in.Name); !s) return fail(s.error());
  if (auto s = f->text("address", in.Address); !s) return fail(s.error());
  if (auto s = f->integer("port", in.Port); !s) return fail(s.error());
  if (auto s = f->finish(); !s) return fail(s.error());
  return in;
}

bj::object request_json(const onboarding::CreateInput& in) {
  bj::object o;
  o["id"] = in.ID;
  o["name"] = in.Name;
  o["address"] = in.Address;
  o["port"] = in.Port;
  return o;
}

// The normalised request and its console binding for this operator.
struct Bound {
  onboarding::CreateInput Input;
  std::string Binding;
};
Result<Bound> bind(onboarding::CreateInput in, const std::string& operator_id) {
  in.OperatorID = operator_id;
  auto normalised = onboarding::NormalizeCreateInput(std::move(in));
  if (!normalised) return fail(normalised.error());
  auto binding = approval::ConsoleBinding(
      {std::string(approval::kHostOnboardingCreate), operator_id, request_json(*normalised)});
  // Only the fields can be the caller's fault; a binding that cannot be formed is ours.
  if (!binding) return fail(binding.error().message, ErrorKind::other);
  return Bound{std::move(*normalised), std::move(*binding)};
}

// The inventory entry of an imported host: its two endpoints with the identities and the pin
// onboarding wrote under the root, keys in the inventory's order, indented as the file is.
std::string inventory_entry(const std::string& root, const store::PendingHost& h) {
  const std::string dir = files::join(root, h.ID);
  auto endpoint = [&](std::string_view user, std::string_view identity) {
    return bj::object{{"target", std::string(user) + "@" + h.Address},
                      {"port", h.Port},
                      {"known_hosts", files::join(dir, "known_hosts")},
                      {"identity", files::join(dir, identity)}};
  };
  bj::object host{{"id", h.ID},
                  {"name", h.Name},
                  {"observe", endpoint("vost-observe", "observe")},
                  {"deploy", endpoint("vost-deploy", "deploy")}};
  // The value is this function's own, so it always indents.
  return json::indent(json::encode(host)).value_or(json::encode(host));
}

Time now_of(const App& app) { return app.Onboarding && app.Onboarding->Now ? app.Onboarding->Now() : system_now(); }

// The receipt form's textarea holds at most this much.
constexpr std::size_t kReceiptShown = 65536;

// What the operator can do about a refused receipt, by its kind; fixed and bounded.
std::string receipt_notice(const Error& e) {
  switch (e.kind) {
    case ErrorKind::not_found: return "Receipt not imported: no pending host has that ID";
    case ErrorKind::invalid: return "Receipt not imported: it does not match the host that was approved";
    case ErrorKind::stale: return "Receipt not imported: the host is no longer pending or its window has passed";
    case ErrorKind::cancelled: return "Receipt not imported: the request was cancelled";
    default: return "Receipt not imported: the console could not record it";
  }
}

void hosts_page(const App& app, Request& req, ResponseWriter& w, ui::HostsView v) {
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  if (!principal || !token) return httpserver::text_error(w, 503, "session unavailable");
  v.DisplayName = principal->User.DisplayName;
  v.PasskeysShort = passkeysShort(app, req, principal->User.ID);
  v.CSRF = std::move(*token);

  const inventory::Inventory* inv = InventoryOf(app, req);
  if (inv) {
    for (const auto& h : inv->hosts) {
      std::string_view address = h.observe.target;
      if (address.starts_with(kObservePrefix)) address.remove_prefix(kObservePrefix.size());
      v.Hosts.push_back({h.id, h.name, std::string(address), "managed authority", "Root-owned inventory", "",
                         static_cast<int>(h.observe.port)});
    }
  }
  auto pending = app.Store->PendingHosts(kPendingHostsShown);
  if (!pending) {
    reportError(req, "pending hosts not loaded", pending.error());
    return httpserver::text_error(w, 503, ui::kHostsUnavailable);
  }
  const Time now = now_of(app);
  for (const auto& h : *pending) {
    std::string status = h.Status == "pending" && now > h.ExpiresAt ? "expired" : h.Status;
    v.Hosts.push_back({h.ID, h.Name, h.Address, std::move(status), h.VostVersion + " / " + h.VostCommit,
                       timefmt::rfc3339(h.UpdatedAt), h.Port});
    // The next step for a verified host the inventory does not name yet.
    if (h.Status == "receipt_imported" && !(inv && inv->FindHost(h.ID)))
      v.Hosts.back().InventoryEntry = inventory_entry(app.Onboarding->Root, h);
  }
  renderView(w, req, v, ui::RenderHosts);
}

}  // namespace

void hostCreateBegin(const App& app, Request& req, ResponseWriter& w) {
  if (!checkCSRF(app, req, w)) return;
  auto body = readJSON(req);
  if (!body) return writeError(w, 400, "invalid host request");
  auto in = decode_host_request(*body);
  if (!in) return writeError(w, 400, "invalid host request");
  const auth::Principal* p = PrincipalOf(req);
  if (!p) return writeError(w, 409, "host approval is unavailable");
  auto bound = bind(std::move(*in), p->User.ID);
  if (!bound) {
    if (bound.error().is(ErrorKind::invalid)) return writeError(w, 400, "host fields are invalid");
    return writeError(w, 409, "host approval is unavailable");
  }
  // A taken identifier is refused before the operator spends a passkey on it.
  const auto* inv = InventoryOf(app, req);
  if (inv && inv->FindHost(bound->Input.ID)) return writeError(w, 409, kIDInInventory);
  if (auto free = app.Onboarding->CheckAvailable(bound->Input.ID); !free) {
    if (free.error().is(ErrorKind::conflict)) return writeError(w, 409, free.error().message);
    reportError(req, "host onboarding state not read", free.error());
    return writeError(w, 503, ui::kHostsUnavailable);
  }
  auto ceremony = beginApproval(app, p->User.ID, bound->Binding);
  if (!ceremony) return writeRefusal(req, w, 409, "host approval is unavailable", ceremony.error());
  writeJSON(w, 200, bj::object{{"ceremony", std::move(*ceremony)}, {"request", request_json(bound->Input)}});
}

void hostCreateFinish(const App& app, Request& req, ResponseWriter& w) {
  if (!checkCSRF(app, req, w)) return;
  bj::value holder;
  auto finish = readApprovalFinish(req, holder);
  if (!finish) return writeError(w, 400, "invalid host approval");
  auto request = decode_host_request(*finish->Request);
  if (!request) return writeError(w, 400, "host request changed");
  const auth::Principal* p = PrincipalOf(req);
  if (!p) return writeError(w, 401, "host approval failed");
  auto bound = bind(std::move(*request), p->User.ID);
  if (!bound) return writeError(w, 400, "host request changed");
  auto approved = approvedBy(app, p->User.ID, finish->CeremonyToken, bound->Binding, finish->Credential);
  if (!approved) return writeError(w, 401, "host approval failed");
  bound->Input.Evidence = operations::EvidenceOf(*approved, "host", bound->Input.ID);
  auto bundle = app.Onboarding->Create(req.stop, bound->Input);
  if (!bundle) {
    reportError(req, "host bootstrap bundle not created", bundle.error());
    return writeError(w, 409, "host bootstrap bundle could not be created");
  }
  writeJSON(w, 200, bj::object{{"bundle", bundle->JSON()}});
}

void hostReceiptImport(const App& app, Request& req, ResponseWriter& w) {
  auto form = authhttp::ParseForm(req, kReceiptBodyLimit);
  const auth::Principal* p = PrincipalOf(req);
  if (!form || !p || !verifyFormCSRF(app, req, form->Get("csrf")))
    return httpserver::text_error(w, 403, "invalid request");
  const auto& fields = form->All();
  bool declared = fields.size() == 3;
  for (std::string_view key : {"csrf", "host_id", "receipt"}) declared = declared && form->Values(key).size() == 1;
  if (!declared) return httpserver::text_error(w, 400, "receipt contains undeclared fields");
  auto imported = app.Onboarding->ImportReceipt(req.stop, p->User.ID, form->Get("host_id"), form->Get("receipt"));
  if (!imported) {
    reportError(req, "host receipt not imported", imported.error());
    // The page again, with the pasted receipt kept: it is too large to travel in a redirect.
    ui::HostsView v;
    v.Message = receipt_notice(imported.error());
    v.ReceiptHostID = std::string(form->Get("host_id").substr(0, 63));
    v.Receipt = std::string(form->Get("receipt").substr(0, kReceiptShown));
    return hosts_page(app, req, w, std::move(v));
  }
  httpserver::redirect(w, withNotice("/app/hosts/", kNoticeReceiptImported), 303);
}

void hostsPage(const App& app, Request& req, ResponseWriter& w) {
  ui::HostsView v;
  v.Message = noticeOf(req);
  hosts_page(app, req, w, std::move(v));
}

std::string chainLine(const App& app, Request& req) {
  std::string problem;
  auto check = [&](const char* which, Result<auditchain::Verdict> v) {
    if (!problem.empty()) return;
    if (!v) {
      reportError(req, "audit chain not checked", v.error());
      problem = "the " + std::string(which) + " chain could not be checked";
    } else if (!v->installed) {
      problem = "the " + std::string(which) + " chain is missing";
    } else if (v->broken) {
      problem = std::string(which) + " record " + v->broken->audit_id + " is " + v->broken->problem;
    }
  };
  check("console", app.Store->VerifyAuditChain(kChainWindow));
  if (app.AuthStore) check("account", app.AuthStore->VerifyAuditChain(kChainWindow));
  if (!problem.empty()) return "Audit chain broken: " + problem + ". Run vost-console admin audit-verify.";
  return "Audit chain intact (the newest " + std::to_string(kChainWindow) + " links of each chain checked).";
}

void auditsPage(const App& app, Request& req, ResponseWriter& w) {
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  if (!principal || !token) return httpserver::text_error(w, 503, "session unavailable");
  auto audits = app.Store->Audits(kAuditsShown);
  if (!audits) {
    reportError(req, "audits not loaded", audits.error());
    return httpserver::text_error(w, 503, ui::kAuditsUnavailable);
  }
  ui::AuditsView v;
  v.DisplayName = principal->User.DisplayName;
  v.PasskeysShort = passkeysShort(app, req, principal->User.ID);
  v.CSRF = std::move(*token);
  v.Chain = chainLine(app, req);
  for (const auto& a : *audits)
    v.Events.push_back({a.ActorID, a.Action, a.ResourceType + ":" + a.ResourceID, a.Summary, timefmt::rfc3339(a.CreatedAt)});
  renderView(w, req, v, ui::RenderAudits);
}

}  // namespace vost::server
