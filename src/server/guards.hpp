#pragma once
// Route guards: operator session, build worker bearer credential, machine bearer credential
// with one scope. A browser cookie never authenticates a worker or machine call.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/error.hpp"
#include "server/context.hpp"
#include "server/respond.hpp"

namespace vost::server {

// Passes requests that carry a principal. Otherwise 401 {"error":"authentication required"}
// under "/api/", and 303 to the sign-in page everywhere else, which returns a page (GET) there.
httpserver::Handler requireSession(httpserver::Handler next);

// A path of this origin that sign-in may return to: "/" and no scheme, authority, white space,
// control character or backslash.
bool IsReturnPath(std::string_view path);
// "/login/", with "?next=" and the escaped path when it is a return path other than "/app/".
std::string LoginPath(std::string_view return_path);

// True when any "Cookie" header line is non-empty.
bool CarriesCookie(const httpserver::Request& request);

// The worker service's authentication: the raw "Authorization" value to the worker record.
template <class Worker>
using WorkerAuthenticate = std::function<Result<Worker>(const httpserver::Request&, std::string_view authorization)>;

// The machine credential service's authentication with the route's scope.
template <class Credential>
using MachineAuthenticate =
    std::function<Result<Credential>(const httpserver::Request&, std::string_view authorization, std::string_view scope)>;

inline void refuseBearer(httpserver::ResponseWriter& w, std::string_view message) {
  w.headers().set("WWW-Authenticate", "Bearer");
  writeError(w, 401, message);
}

template <class Worker>
httpserver::Handler requireWorker(WorkerAuthenticate<Worker> authenticate, httpserver::Handler next) {
  return [authenticate = std::move(authenticate), next = std::move(next)](httpserver::Request& req,
                                                                          httpserver::ResponseWriter& w) {
    if (CarriesCookie(req) || !authenticate) return refuseBearer(w, "worker authentication required");
    auto worker = authenticate(req, req.headers.get("Authorization"));
    if (!worker) return refuseBearer(w, "worker authentication required");
    req.set_value(workerContextKey<Worker>(), std::move(*worker));
    next(req, w);
  };
}

template <class Credential>
httpserver::Handler requireMachine(MachineAuthenticate<Credential> authenticate, std::string scope,
                                   httpserver::Handler next) {
  return [authenticate = std::move(authenticate), scope = std::move(scope), next = std::move(next)](
             httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (CarriesCookie(req) || !authenticate) return refuseBearer(w, "machine authentication required");
    auto credential = authenticate(req, req.headers.get("Authorization"), scope);
    if (!credential) return refuseBearer(w, "machine authentication required");
    req.set_value(machineContextKey<Credential>(), std::move(*credential));
    next(req, w);
  };
}

}  // namespace vost::server
