// Requesting and approving release operations.
#include "operations/coordinator.hpp"

#include <boost/json.hpp>

#include "operations/internal.hpp"
#include "operations/rules.hpp"
#include "operations/state.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "store/store.hpp"

namespace vost::operations {

namespace bj = boost::json;
using namespace detail;

// ---- adapters ----

Result<authwebauthn::BeginResult> ServicePasskeys::BeginApproval(std::string_view user_id,
                                                                 std::string_view binding) const {
  return service_->BeginApproval(user_id, binding);
}

Result<authwebauthn::Approval> ServicePasskeys::FinishApproval(std::string_view ceremony_token,
                                                               std::string_view binding,
                                                               std::string_view response) const {
  return service_->FinishApproval(ceremony_token, binding, response);
}

// Copies the passkey approval's evidence into the store's record, tagged with the kind and subject
// it approved; the user ID comes from the approval, not from the caller. Approve passes
// "operation" and the operation ID.
store::ApprovalEvidence EvidenceOf(const authwebauthn::Approval& approval, std::string_view kind,
                                   std::string_view subject_id) {
  const authwebauthn::ApprovalEvidence& e = approval.Evidence;
  return store::ApprovalEvidence{std::string(kind), std::string(subject_id), approval.User.ID, e.Binding, e.Nonce,
                                 e.CredentialID,    e.PublicKey,              e.AuthenticatorData, e.ClientDataJSON,
                                 e.Signature,       approval.ApprovedAt};
}

// The stop token is moved into the client call, so cancelling the caller's source also cuts the
// host observation short.
Result<host::Snapshot> ClientHosts::Observe(std::stop_token stop, const inventory::Host& host,
                                            std::string_view target_id) const {
  return client_.Observe(std::move(stop), host, target_id);
}

Result<std::string> ClientHosts::Activate(std::stop_token stop, sshclient::Deadline deadline,
                                          const inventory::Host& host, std::string_view target_id,
                                          std::string_view service, const std::string& artifact_path,
                                          std::string_view artifact_digest, std::string_view configuration_digest,
                                          bool forward_only) const {
  return client_.Activate(std::move(stop), deadline, host, target_id, service, artifact_path, artifact_digest,
                          configuration_digest, forward_only);
}

Result<std::string> ClientHosts::Rollback(std::stop_token stop, sshclient::Deadline deadline,
                                          const inventory::Host& host, std::string_view target_id) const {
  return client_.Rollback(std::move(stop), deadline, host, target_id);
}

// The ceremony's public-key options are parsed rather than copied, so they sit in the reply as a
// JSON object and not as an escaped string; options that are not JSON fail the whole reply.
Result<bj::object> BeginJSON(const Begin& begin) {
  auto options = json::parse(begin.Ceremony.PublicKey);
  if (!options) return fail("operation ceremony is invalid", options.error());
  bj::object ceremony;
  ceremony["ceremony_token"] = begin.Ceremony.CeremonyToken;
  ceremony["public_key"] = std::move(*options);
  ceremony["expires_at"] = timefmt::rfc3339_nano(begin.Ceremony.ExpiresAt);
  bj::object o;
  o["operation_id"] = begin.OperationID;
  o["ceremony"] = std::move(ceremony);
  o["approval"] = begin.Approval.ToJSON();
  return o;
}

// ---- shared helpers ----

namespace detail {

// Takes the content digest from the last path component of a release. For "/srv/releases/sha256-"
// followed by 64 hex digits and a "/", the trailing slash goes, the component is the 71 characters
// "sha256-" plus 64, and the 64 digits are returned as written, in either case.
Result<std::string> ReleaseDigest(std::string_view release) {
  while (release.size() > 1 && release.back() == '/') release.remove_suffix(1);
  auto slash = release.rfind('/');
  std::string_view name = slash == std::string_view::npos ? release : release.substr(slash + 1);
  if (name.size() != 71 || !name.starts_with("sha256-")) return refuse("previous release does not expose a content digest");
  std::string_view digest = name.substr(7);
  for (char c : digest) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return refuse("previous release digest is invalid");
  }
  return std::string(digest);
}

// Keeps at most the first 512 bytes and turns control characters and DEL into spaces, so a host's
// failure text stays on one line when stored or shown.
std::string BoundedFailure(std::string_view text) {
  std::string out(text.substr(0, 512));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return out;
}

// The combined error takes the second error's kind, so callers branch on the later failure.
Error Join(const Error& first, const Error& second) { return Error{first.message + "; " + second.message, second.kind}; }

// The host must be settled and still show the exact active and previous releases and configuration
// digests recorded when the ceremony began; Approve uses this to catch a host that moved in
// between.
bool ShowsApprovedFrom(const host::Snapshot& s, const approval::Payload& p) {
  return host::RequireSettled(s).has_value() && s.ActiveRelease == p.ActiveRelease &&
         s.PreviousRelease == p.PreviousRelease && s.ActiveConfigurationDigest == p.ActiveConfigurationDigest &&
         s.PreviousConfigurationDigest == p.PreviousConfigurationDigest;
}

// The payload decoded from a stored row must name the same operator, action, host, service and
// artifact as the row's own columns, so a row whose payload and columns disagree is refused.
bool Belongs(const approval::Payload& p, const store::Operation& op) {
  // Rows written before targets were stored lack the last three columns.
  auto same_or_unset = [](const std::string& column, const std::string& value) {
    return column.empty() || column == value;
  };
  return p.OperatorID == op.OperatorID && p.Action == op.Action && p.Host == op.Host && p.Service == op.Service &&
         p.ArtifactDigest == op.Digest && same_or_unset(op.TargetID, p.TargetID) &&
         same_or_unset(op.Environment, p.Environment) && same_or_unset(op.ConfigurationDigest, p.ConfigurationDigest);
}

// Both lookups must succeed and the target must still sit on the same host, service and
// environment that the payload recorded; any change since the request yields nullopt.
std::optional<Placement> Place(const inventory::Inventory& inventory, std::string_view target_id,
                               std::string_view host_id, std::string_view service, std::string_view environment) {
  const auto* target = inventory.FindTarget(target_id);
  const auto* host = inventory.FindHost(host_id);
  if (!target || !host || target->host_id != host_id || target->service != service ||
      target->environment != environment)
    return std::nullopt;
  return Placement{target, host};
}

}  // namespace detail

// ---- coordinator ----

Coordinator::Coordinator() : owned_(std::make_shared<Ownership>()) {}

Time Coordinator::now() const { return Now ? Now() : system_now(); }

// With no current inventory, the snapshot points at a static empty inventory, so callers can
// dereference it without a check and every lookup simply finds nothing.
inventory::Snapshot Coordinator::inventory() const {
  static const inventory::Inventory kNone;
  auto inv = Inventory.Current();
  return inv ? inv : inventory::Snapshot(inventory::Snapshot(), &kNone);
}

Result<std::string> Coordinator::token(std::size_t n) const { return random_token(or_system(Random), n); }

Result<std::string> Coordinator::operation_id() const {
  // Operation IDs become event correlation IDs, which must begin with a letter or digit; a
  // draw beginning with "-" or "_" (1 in 32) is drawn again.
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto id = token(18);
    if (!id) return fail(id.error());
    if (eventstream::IsEventID(*id)) return id;
  }
  return fail("operation identifier could not be drawn");
}

// Each audit entry gets a fresh random identifier, so two entries for the same operation and
// action never collide.
Result<store::Audit> Coordinator::audit(const store::Operation& op, std::string_view action,
                                        std::string_view summary, Time at) const {
  auto id = token(18);
  if (!id) return fail(id.error());
  return store::Audit{std::move(*id),    op.OperatorID, std::string(action), "operation", op.ID,
                      std::string(summary), at};
}

// An activation of a candidate whose manifest has source "vost_cas" and a valid job_id joins that
// job's event stream; any failed lookup or parse falls through to the operation's own identifier.
std::string Coordinator::correlation(const store::Operation& op) const {
  if (op.Action == "activate") {
    auto candidate = Store->CandidateByTarget(op.TargetID, op.Digest, op.ConfigurationDigest);
    if (candidate) {
      auto manifest = json::parse(candidate->Manifest);
      const auto* o = manifest ? manifest->if_object() : nullptr;
      const auto* source = o ? o->if_contains("source") : nullptr;
      const auto* job = o ? o->if_contains("job_id") : nullptr;
      if (source && source->is_string() && source->get_string() == "vost_cas" && job && job->is_string() &&
          eventstream::IsEventID(job->get_string()))
        return std::string(job->get_string());
    }
  }
  if (eventstream::IsEventID(op.ID)) return op.ID;
  // Operations recorded before IDs were drawn to fit still group their events.
  return "operation-" + op.ID;
}

void Coordinator::emit(std::string_view schema, std::string id, const std::string& correlation, Time at,
                       const eventstream::Payload& payload) const {
  eventstream::Emit(Events.get(), "operation", schema, id, correlation, at, payload);
}

// Checks run cheapest first and before any host contact: the candidate exists, was staged after
// the target's latest successful activation, its target still maps to the same host and service,
// and its configuration revision is stored. Only then is the host observed.
Result<Begin> Coordinator::BeginActivation(std::stop_token stop, std::string_view operator_id,
                                           std::string_view candidate_id) const {
  auto candidate = Store->Candidate(candidate_id);
  if (!candidate) {
    if (candidate.error().is(ErrorKind::not_found)) return refuse(kNoCandidate, ErrorKind::not_found);
    return fail(kStoreFailed, candidate.error());
  }

  auto latest = Store->LatestSucceededActivation(candidate->TargetID);
  // Only not_found means there is no earlier activation; StagedAfter then gets nullptr.
  if (!latest && !latest.error().is(ErrorKind::not_found)) return fail(kStoreFailed, latest.error());
  if (!StagedAfter(*candidate, latest ? &*latest : nullptr)) return refuse(kPredates);

  const inventory::Snapshot inv = inventory();
  const auto* target = inv->FindTarget(candidate->TargetID);
  if (!target || target->host_id != candidate->Host || target->service != candidate->Service ||
      candidate->ConfigurationDigest.empty())
    return refuse("candidate target or configuration is unavailable");
  auto revision = Store->ConfigurationRevision(target->id, candidate->ConfigurationDigest);
  if (!revision) return refuse("candidate configuration revision is unavailable");

  const auto* host = inv->FindHost(target->host_id);
  if (!host) return refuse("operation target is not managed", ErrorKind::not_found);
  auto snapshot = Hosts->Observe(stop, *host, target->id);
  if (!snapshot) return fail(kUnobserved, snapshot.error());
  if (auto s = host::RequireSettled(*snapshot); !s) return fail(s.error());
  const auto& active = snapshot->ActiveConfigurationDigest;
  // An empty active digest (nothing deployed yet), the candidate's own digest (same configuration
  // again) or the revision's base all pass; any other digest means the candidate was built on host
  // state that is gone.
  if (!active.empty() && active != candidate->ConfigurationDigest && active != revision->BaseDigest)
    return refuse("candidate configuration is based on stale managed-host state");
  return begin(stop, operator_id, "activate", *target, *host, *snapshot, candidate->Digest,
               candidate->ConfigurationDigest);
}

// A rollback aims at the host's previous release: its artifact digest comes from the release
// path's name, and its configuration identity comes from the same observation.
Result<Begin> Coordinator::BeginRollback(std::stop_token stop, std::string_view operator_id,
                                         std::string_view target_id) const {
  const inventory::Snapshot inv = inventory();
  const auto* target = inv->FindTarget(target_id);
  const auto* host = target ? inv->FindHost(target->host_id) : nullptr;
  if (!host) return refuse("operation target is not managed", ErrorKind::not_found);
  auto snapshot = Hosts->Observe(stop, *host, target->id);
  if (!snapshot) return fail(kUnobserved, snapshot.error());
  if (auto s = host::RequireSettled(*snapshot); !s) return fail(s.error());
  auto digest = ReleaseDigest(snapshot->PreviousRelease);
  if (!digest) return fail(digest.error());
  if (snapshot->PreviousConfigurationDigest.empty()) return refuse("previous release has no configuration identity");
  return begin(stop, operator_id, "rollback", *target, *host, *snapshot, *digest,
               snapshot->PreviousConfigurationDigest);
}

// Builds the approval payload from the target and the observed host state, binds its canonical
// form into a passkey ceremony, and then stores a pending operation holding that canonical
// payload. The ceremony begins before the operation is stored, so a store failure leaves a
// ceremony with no operation.
Result<Begin> Coordinator::begin(std::stop_token, std::string_view operator_id, std::string_view action,
                                 const inventory::Target& target, const inventory::Host& host,
                                 const host::Snapshot& snapshot, std::string_view artifact_digest,
                                 std::string_view configuration_digest) const {
  Time at = now();
  auto nonce = token(32);
  if (!nonce) return fail(nonce.error());
  approval::Payload p;
  p.SchemaVersion = approval::kSchemaVersion;
  p.OperationNonce = std::move(*nonce);
  p.OperatorID = std::string(operator_id);
  p.Action = std::string(action);
  p.TargetID = target.id;
  p.Environment = target.environment;
  p.Host = host.id;
  p.Service = target.service;
  p.ArtifactDigest = std::string(artifact_digest);
  p.ConfigurationDigest = std::string(configuration_digest);
  p.ActiveRelease = snapshot.ActiveRelease;
  p.PreviousRelease = snapshot.PreviousRelease;
  p.ActiveConfigurationDigest = snapshot.ActiveConfigurationDigest;
  p.PreviousConfigurationDigest = snapshot.PreviousConfigurationDigest;
  // Whole seconds, as the store keeps it: the payload and the store then agree on the instant
  // the window closes.
  p.ExpiresAt = from_unix_seconds(unix_seconds(at)) + approval::kWindow;
  // The canonical form is computed once here and stored as the operation's payload; Approve
  // decodes that stored text to rebuild the binding.
  auto canonical = p.Canonical(at);
  if (!canonical) return fail(canonical.error());
  auto ceremony = Passkeys->BeginApproval(operator_id, approval::Bind(approval::kOperationLabel, *canonical));
  if (!ceremony) return fail(ceremony.error());

  auto id = operation_id();
  if (!id) return fail(id.error());
  // Status "pending" with an empty failure; created and updated share the instant at, and the
  // expiry is the whole-second one from the payload.
  store::Operation op{*id,          p.OperatorID, p.Action,   p.TargetID, p.Environment, p.Host,
                      p.Service,    p.ArtifactDigest, p.ConfigurationDigest, "pending", "", *canonical,
                      at,           p.ExpiresAt,  at};
  auto a = audit(op, "operation.request", kRequested, at);
  if (!a) return fail(a.error());
  // A failure here leaves the begun ceremony to expire unused.
  if (auto s = Store->CreateOperation(op, *a); !s) return fail(kStoreFailed, s.error());
  return Begin{std::move(*id), std::move(*ceremony), std::move(p)};
}

// Approval runs in order: the stored operation must be this operator's and pending, its payload
// must agree with its row, the passkey must sign the binding rebuilt from that payload, the target
// must still be placed as approved, and the host must still show the approved state. Only then is
// the operation started and an audit event emitted.
Result<store::Operation> Coordinator::Approve(std::stop_token stop, std::string_view operator_id,
                                              std::string_view operation_id, std::string_view ceremony_token,
                                              std::string_view credential) const {
  auto op = Store->Operation(operation_id);
  if (!op && !op.error().is(ErrorKind::not_found)) return fail(op.error());
  // A missing operation, another operator's operation and one no longer pending all get the same
  // not_found refusal.
  if (!op || op->OperatorID != operator_id || op->Status != "pending")
    return refuse("operation is unavailable", ErrorKind::not_found);
  auto payload = approval::Decode(op->Payload);
  if (!payload || !Belongs(*payload, *op)) return refuse("stored operation is invalid", ErrorKind::other);

  Time at = now();
  // The binding is rebuilt from the stored payload at approval time, so the passkey response must
  // cover exactly what was requested.
  auto binding = approval::OperationBinding(*payload, at);
  if (!binding) return fail(binding.error());
  auto approved = Passkeys->FinishApproval(ceremony_token, *binding, credential);
  // Either a failed ceremony or one finished by a different user is refused as unauthenticated.
  if (!approved || approved->User.ID != operator_id)
    return refuse("operation approval failed", ErrorKind::unauthenticated);

  const inventory::Snapshot inv = inventory();
  auto placed = Place(*inv, payload->TargetID, payload->Host, payload->Service, payload->Environment);
  if (!placed) return refuse("managed target changed");
  auto snapshot = Hosts->Observe(stop, *placed->Host, placed->Target->id);
  // Cut short, the observation saw nothing of the host: the operation stays pending and the
  // expiry pass closes it truthfully.
  if (!snapshot && (snapshot.error().is(ErrorKind::cancelled) || stop.stop_requested())) return fail(snapshot.error());
  // A failed observation or a changed host invalidates the operation; if recording that fails, it
  // is only logged and the refusal is still returned.
  if (!snapshot || !ShowsApprovedFrom(*snapshot, *payload)) {
    Time later = now();
    auto a = audit(*op, "operation.invalidated", kHostChanged, later);
    auto s = a ? Store->InvalidateOperation(op->ID, "managed host changed after approval", later, *a)
               : Status(fail(a.error()));
    if (!s) errorlog::Report("operation invalidation not recorded", s.error());
    return refuse("managed host changed after approval; request a new ceremony");
  }

  auto a = audit(*op, "operation.start", kStarted, at);
  if (!a) return fail(a.error());
  // The passkey evidence goes into the start audit, tying the approval to this operation's ID.
  a->Evidence = EvidenceOf(*approved, "operation", op->ID);
  auto started = Store->StartOperation(op->ID, operator_id, at, *a);
  if (!started) return fail(started.error());
  // The event ID is derived from the operation ID, so it is the same on every emission for this
  // approval.
  emit(eventstream::kAuditSchema, "audit-" + op->ID + "-approved", correlation(*started), at,
       eventstream::Audit{op->OperatorID, "operation.approved", "operation", op->ID, "approved"});
  return started;
}

// Same lookup and refusal as Approve but with no status check, so finished operations are still
// returned to their own operator.
Result<store::Operation> Coordinator::OperationFor(std::string_view operator_id, std::string_view operation_id) const {
  auto op = Store->Operation(operation_id);
  if (!op && !op.error().is(ErrorKind::not_found)) return fail(op.error());
  if (!op || op->OperatorID != operator_id) return refuse("operation is unavailable", ErrorKind::not_found);
  return op;
}

}  // namespace vost::operations
