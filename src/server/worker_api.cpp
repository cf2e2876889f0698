// The build worker API. The worker guard has attached the authenticated worker; blob routes
// also need the attempt's lease token. Blob bodies stream into the blob store as they arrive.
#include "server/worker_api.hpp"

#include <algorithm>
#include <optional>
#include <chrono>
#include <string>

#include "cas/store.hpp"
#include "platform/taskgroup.hpp"
#include "platform/timefmt.hpp"
#include "server/context.hpp"
#include "server/guards.hpp"
#include "server/respond.hpp"
#include "store/records.hpp"
#include "web/authhttp/form.hpp"
#include "workers/workers.hpp"

namespace vost::server {

namespace bj = boost::json;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::chrono::milliseconds kLeaseRetry{500};
// A large upload may take as long as it needs while bytes keep arriving.
constexpr std::chrono::seconds kUploadIdle{30};

const store::Worker* worker_of(const Request& req) { return req.value(workerContextKey<store::Worker>()); }

// The worker and the service, or the guard's own refusal.
const store::Worker* authenticated(const App& app, const Request& req, ResponseWriter& w) {
  const store::Worker* me = app.Workers ? worker_of(req) : nullptr;
  if (!me) refuseBearer(w, workers::kAuthenticationRequired);
  return me;
}

template <class T, class Decode>
Result<T> decode_body(Request& req, Decode decode) {
  auto body = readJSON(req);
  if (!body) return fail(body.error());
  return decode(*body);
}

// Remembers a failed read, so that a worker's broken transfer is told apart from the blob
// store's own failures.
class RequestBody final : public cas::Reader {
 public:
  explicit RequestBody(httpserver::BodyReader& body) : body_(body) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    auto got = body_.read(dst, n);
    if (!got) failed = true;
    return got;
  }
  bool failed = false;

 private:
  httpserver::BodyReader& body_;
};

constexpr std::string_view kStorageUnavailable = "worker blob storage is unavailable";

// A blob store failure that is the console's own (a full disk, a failed sync, an unsafe root
// or entry) rather than a refusal of what the worker sent: logged, and answered 503 so that
// the worker retries instead of failing its build.
bool storage_failure(const Request& req, const Error& e, const RequestBody* body, ResponseWriter& w) {
  if ((body && body->failed) || e.is(ErrorKind::invalid) || e.is(ErrorKind::conflict)) return false;
  reportError(req, "worker blob storage failed", e);
  writeError(w, 503, kStorageUnavailable);
  return true;
}

// The lease guard of the blob routes.
const store::Worker* leased(const App& app, const Request& req, ResponseWriter& w) {
  const store::Worker* me = authenticated(app, req, w);
  if (!me) return nullptr;
  if (!app.Workers->AuthorizeLease(*me, req.path_value("attempt"), req.headers.get("X-Vost-Lease"))) {
    writeError(w, 401, workers::kLeaseInvalid);
    return nullptr;
  }
  return me;
}

}  // namespace

httpserver::Handler requireWorkerCredential(const App& app, httpserver::Handler next) {
  const App* a = &app;
  WorkerAuthenticate<store::Worker> authenticate = [a](const Request&,
                                                       std::string_view authorization) -> Result<store::Worker> {
    if (!a->Workers) return fail(std::string(workers::kAuthenticationRequired), ErrorKind::unauthenticated);
    return a->Workers->Authenticate(authorization);
  };
  return requireWorker<store::Worker>(std::move(authenticate), std::move(next));
}

void workerRegister(const App& app, Request& req, ResponseWriter& w) {
  auto r = decode_body<workers::Registration>(req, workers::DecodeRegistration);
  if (!r) return writeError(w, 400, "worker registration request is invalid");
  if (!app.Workers) return writeError(w, 401, workers::kRegistrationUnavailable);
  auto made = app.Workers->Register(r->EnrollmentID, r->Token);
  if (!made) return writeError(w, 401, workers::kRegistrationUnavailable);
  writeJSON(w, 201, bj::object{{"worker", workers::WorkerJSON(made->Worker)}, {"credential", made->Credential}});
}

void workerLease(const App& app, Request& req, ResponseWriter& w, ConcurrencyCap& waits) {
  const store::Worker* me = authenticated(app, req, w);
  if (!me) return;
  auto body = readJSON(req);
  if (!body || !body->is_object() || !body->get_object().empty())
    return writeError(w, 400, "worker lease request must be empty JSON");
  authhttp::Form query;
  auto wait = authhttp::ParseQuery(req.query, query) ? workers::ParseWaitSeconds(query.Get("wait_seconds"))
                                                      : Result<int>(fail("query is invalid", ErrorKind::invalid));
  if (!wait) return writeError(w, 400, "worker wait must be between zero and twenty seconds");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*wait);
  std::optional<ConcurrencyCap::Slot> waiting;
  for (;;) {
    auto lease = app.Workers->Lease(*me);
    if (lease) return writeJSON(w, 200, workers::LeaseJSON(*lease));
    if (!lease.error().is(ErrorKind::not_found)) {
      reportError(req, "worker lease failed", lease.error());
      return writeError(w, 503, "worker queue is temporarily unavailable");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return w.write_header(204);
    // One waiting poll per worker and a bounded number in all: beyond, "no job" at once.
    if (!waiting) waiting.emplace(waits.Enter(me->ID));
    if (!*waiting) return w.write_header(204);
    // A client that went away gets no answer. At shutdown the connection is dropped too: an
    // empty 200 would read as a lease to a worker that trusts the status.
    if (!SleepFor(req.stop, std::min(kLeaseRetry, left))) return w.abort();
  }
}

void workerHeartbeat(const App& app, Request& req, ResponseWriter& w) {
  const store::Worker* me = authenticated(app, req, w);
  if (!me) return;
  constexpr std::string_view malformed = "worker heartbeat request is invalid";
  auto hb = decode_body<workers::Heartbeat>(req, workers::DecodeHeartbeat);
  if (!hb) return writeError(w, 400, malformed);
  auto until = app.Workers->Heartbeat(*me, hb->AttemptID, hb->LeaseToken);
  if (!until) return writeError(w, until.error().is(ErrorKind::invalid) ? 400 : 409,
                                until.error().is(ErrorKind::invalid) ? malformed : "worker heartbeat is stale or invalid");
  writeJSON(w, 200, bj::object{{"accepted", true}, {"lease_expires_at", timefmt::rfc3339(*until)}});
}

void workerProgress(const App& app, Request& req, ResponseWriter& w) {
  const store::Worker* me = authenticated(app, req, w);
  if (!me) return;
  constexpr std::string_view malformed = "worker progress request is invalid";
  auto p = decode_body<workers::Progress>(req, workers::DecodeProgress);
  if (!p) return writeError(w, 400, malformed);
  if (auto st = app.Workers->Progress(*me, *p); !st) {
    if (st.error().is(ErrorKind::invalid)) return writeError(w, 400, malformed);
    if (internalFailure(st.error())) reportError(req, "worker progress not recorded", st.error());
    return writeError(w, 409, "worker progress is stale or invalid");
  }
  writeJSON(w, 202, bj::object{{"accepted", true}, {"sequence", p->Sequence}});
}

void workerComplete(const App& app, Request& req, ResponseWriter& w) {
  const store::Worker* me = authenticated(app, req, w);
  if (!me) return;
  auto c = decode_body<workers::Completion>(req, workers::DecodeCompletion);
  if (!c) return writeError(w, 400, "worker completion request is invalid");
  // Not the request's stop token: once the outcome is stored, a worker that hangs up must not
  // cancel the commit status that tells the forge how the build ended. The forge client's own
  // deadline bounds the post.
  if (auto st = app.Workers->Complete(std::stop_token{}, *me, *c); !st) {
    // The worker sees the fixed answer; which check failed stays with the console's operator.
    reportError(req, internalFailure(st.error()) ? "worker completion not recorded" : "worker completion refused",
                st.error());
    return writeError(w, 409, "worker completion is stale or invalid");
  }
  writeJSON(w, 200, bj::object{{"completed", true}, {"attempt_id", c->AttemptID}});
}

void workerBlobOffset(const App& app, Request& req, ResponseWriter& w) {
  if (!leased(app, req, w)) return;
  auto size = workers::ParseBlobSize(req.headers.get("X-Vost-Blob-Size"));
  if (!size) return writeError(w, 400, "worker blob size is invalid");
  auto at = app.Workers->CAS.UploadOffset({req.path_value("attempt"), req.path_value("digest"), *size});
  if (!at) {
    if (storage_failure(req, at.error(), nullptr, w)) return;
    return writeError(w, 409, "worker blob upload state is invalid");
  }
  w.headers().set("X-Vost-Received", std::to_string(at->Offset));
  w.headers().set("X-Vost-Complete", at->Complete ? "true" : "false");
  w.write_header(200);
}

void workerBlobUpload(const App& app, Request& req, ResponseWriter& w) {
  if (!leased(app, req, w)) return;
  const std::int64_t length = req.content_length;
  if (req.headers.get("Content-Type") != "application/octet-stream" || length < 1 || length > cas::kMaxBlobSize)
    return writeError(w, 400, "worker blob upload is invalid");
  const std::string_view attempt = req.path_value("attempt"), digest = req.path_value("digest");
  std::optional<workers::ContentRange> range;
  if (req.headers.has("Content-Range")) {
    auto parsed = workers::ParseContentRange(req.headers.get("Content-Range"), length);
    if (!parsed) return writeError(w, 400, "worker blob content range is invalid");
    range = *parsed;
  }
  if (auto st = req.body().clear_read_deadline(kUploadIdle); !st) {
    reportError(req, "worker blob upload deadline", st.error());
    return writeError(w, 503, "worker blob upload is unavailable");
  }
  RequestBody body(req.body());
  if (!range) {
    auto stored = app.Workers->CAS.Put(body, length, digest);
    if (!stored) {
      if (storage_failure(req, stored.error(), &body, w)) return;
      return writeError(w, 422, "worker blob digest or length does not match");
    }
    return writeJSON(w, 201, bj::object{{"stored", true}, {"sha256", stored->Digest}, {"size", stored->Size}});
  }
  auto appended = app.Workers->CAS.Append({attempt, digest, range->Total}, range->Start, length, body);
  if (!appended) {
    if (storage_failure(req, appended.error(), &body, w)) return;
    return writeError(w, 409, "worker blob range, digest, or committed offset does not match");
  }
  writeJSON(w, appended->Complete ? 201 : 202,
            bj::object{{"stored", appended->Complete},
                       {"sha256", std::string(digest)},
                       {"size", appended->Complete ? appended->Blob.Size : 0},
                       {"received", appended->Offset}});
}

}  // namespace vost::server
