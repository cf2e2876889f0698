#include "server/worker_git.hpp"

#include <array>
#include <chrono>

#include "forge/service.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "server/respond.hpp"
#include "workers/workers.hpp"

namespace vost::server {
namespace {

constexpr std::string_view kLeaseUser = "vost-lease";
constexpr std::string_view kUnavailable = "leased Git source unavailable";
// A large clone at a modest rate outlasts any fixed write deadline; a worker that takes no
// bytes for this long is cut.
constexpr std::chrono::seconds kWriteIdle{30};

void refuse(httpserver::ResponseWriter& w) {
  w.headers().set("WWW-Authenticate", "Basic realm=\"Vost build lease\"");
  httpserver::text_error(w, 401, kUnavailable);
}

// Refusals of what the worker asked; anything else (the forge, the token file) is worth an
// operator's attention.
bool expected_refusal(const Error& e) {
  return e.is(ErrorKind::invalid) || e.is(ErrorKind::forbidden) || e.is(ErrorKind::cancelled) ||
         e.is(ErrorKind::too_large);
}

}  // namespace

std::optional<std::string> leaseToken(std::string_view authorization) {
  constexpr std::string_view scheme = "Basic ";
  if (authorization.size() <= scheme.size() || !text::iequals(authorization.substr(0, scheme.size()), scheme))
    return std::nullopt;
  auto decoded = encoding::decode_base64(authorization.substr(scheme.size()));
  if (!decoded) return std::nullopt;
  std::string_view pair = *decoded;
  auto colon = pair.find(':');
  if (colon == std::string_view::npos || pair.substr(0, colon) != kLeaseUser || colon + 1 == pair.size())
    return std::nullopt;
  return std::string(pair.substr(colon + 1));
}

void leasedGit(const forge::Service* forge, const LeaseCheck& lease, httpserver::Request& req,
               httpserver::ResponseWriter& w) {
  // The lease is the only credential, and never together with a browser session.
  if (req.headers.has("Cookie")) return refuse(w);
  auto token = leaseToken(req.headers.get("Authorization"));
  if (!token || !lease) return refuse(w);
  auto job = lease(req.path_value("attempt"), *token);
  if (!job) {
    // A store that cannot answer still refuses, but someone should hear of it.
    if (job.error().is(ErrorKind::unavailable) || job.error().is(ErrorKind::other))
      reportError(req, "leased Git lease check failed", job.error());
    return refuse(w);
  }

  // The request as it came, its body streamed to the forge.
  std::string_view endpoint = req.path_value("endpoint");
  if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  forge::GitRequest git{.Method = req.method,
                        .Endpoint = endpoint,
                        .Query = req.query,
                        .ContentLength = req.content_length,
                        .ContentType = req.headers.get("Content-Type"),
                        .ContentEncoding = req.headers.get("Content-Encoding"),
                        .GitProtocol = req.headers.get("Git-Protocol")};
  auto body = [&req](std::span<char> buf) { return req.body().read(buf.data(), buf.size()); };
  auto answer = forge ? forge->GitHTTP(req.stop, git, body, *job)
                      : Result<httpclient::Stream>(fail("leased Git forge is not configured"));
  // Which check failed stays with the console.
  if (!answer) {
    if (!expected_refusal(answer.error())) reportError(req, "leased Git request failed", answer.error());
    return httpserver::text_error(w, 502, kUnavailable);
  }

  // The forge's answer copied through as it arrives. A failure part-way (the forge went
  // away, or the answer outgrew its limit) drops the connection, so that Git sees a broken
  // transfer rather than a pack that ends cleanly after a cut.
  w.headers().set("Content-Type", answer->response().headers.get("Content-Type").value_or(""));
  w.headers().set("Cache-Control", "no-store");
  if (auto st = w.idle_write_deadline(kWriteIdle); !st) {
    reportError(req, "leased Git write deadline", st.error());
    return httpserver::text_error(w, 503, kUnavailable);
  }
  w.write_header(200);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = answer->read(buf.data(), buf.size());
    if (!n) {
      if (!expected_refusal(n.error())) reportError(req, "leased Git answer broke off", n.error());
      return w.abort();
    }
    if (*n == 0) return;
    if (auto wrote = w.write(std::string_view(buf.data(), *n)); !wrote) return w.abort();
  }
}

void workerGit(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w) {
  const workers::Service* workers = app.Workers;
  LeaseCheck lease;
  if (workers)
    lease = [workers](std::string_view attempt, std::string_view token) {
      return workers->AuthorizeLeaseToken(attempt, token);
    };
  leasedGit(app.Forge, lease, req, w);
}

}  // namespace vost::server
