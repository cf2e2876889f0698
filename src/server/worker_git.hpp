#pragma once
// "GET|POST /api/v1/workers/attempts/{attempt}/git/{endpoint...}": the leased Git source
// proxy. A worker holding a lease clones or fetches the leased repository through the console
// with HTTP Basic "vost-lease:<lease token>"; the console checks the lease and relays the read
// side of Git smart HTTP to the forge with the source's own credentials. Every authentication
// problem is the same 401, every forge or protocol problem the same 502.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "server/app.hpp"
#include "store/records.hpp"

namespace vost::forge {
class Service;
}

namespace vost::server {

// The lease token of an "Authorization" value "Basic " + base64("vost-lease:" + token);
// nothing for any other user name, scheme or encoding.
std::optional<std::string> leaseToken(std::string_view authorization);

// The job an attempt's lease token opens, or a refusal.
using LeaseCheck = std::function<Result<store::BuildJob>(std::string_view attempt, std::string_view token)>;

// The proxy over a given forge and lease check (forge may be null: every request fails).
void leasedGit(const forge::Service* forge, const LeaseCheck& lease, httpserver::Request& req,
               httpserver::ResponseWriter& w);

// leasedGit with the App's forge and worker service.
void workerGit(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

}  // namespace vost::server
