/*
 * Talks to the console API at one origin using a machine credential. Each public call builds an
 * API path and hands it to Do. Do checks the origin and path, reads the credential file afresh,
 * sends the request through the injected HTTP client or a private one, and returns the body only
 * when it is non-empty JSON within kMaxAnswer. A non-200 answer becomes an ErrorKind::forbidden
 * error whose message comes from RefusalMessage.
 */
#include "consoleclient/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "machineauth/machineauth.hpp"
#include "platform/files.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace vost::consoleclient {

namespace bj = boost::json;

namespace {

constexpr std::string_view kBadFile = "machine credential must be a mode-0600 bounded regular file";
constexpr std::string_view kRejected = "Console API rejected the bounded operation";
constexpr std::string_view kInvalidAnswer = "Console API returned an invalid response";

// Every character outside pchars is percent-encoded, so a target "a/b" becomes "a%2Fb" and stays a
// single path segment.
std::string segment(std::string_view s) { return boost::urls::encode(s, boost::urls::pchars); }

// A port is allowed, but userinfo, a path, a query or a fragment are not.
bool valid_origin(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(origin);
  return u && u->scheme() == "https" && !u->host().empty() && !u->has_userinfo() && u->encoded_path().empty() &&
         !u->has_query() && !u->has_fragment();
}

}  // namespace

std::string RefusalMessage(std::string_view body) {
  std::string out(kRejected);
  auto parsed = json::parse(body);
  // Any body that is not an object with a non-empty "error" string yields the bare message.
  if (!parsed || !parsed->is_object()) return out;
  const auto* error = parsed->get_object().if_contains("error");
  if (!error || !error->is_string() || error->get_string().empty()) return out;
  // One bounded line of printable text: the server's words must not forge further output.
  std::string reason;
  for (char c : std::string_view(error->get_string())) {
    if (reason.size() >= kMaxRefusalReason) break;
    reason.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out + ": " + reason;
}

Result<std::string> ReadCredential(const std::string& path) {
  if (!files::is_clean_absolute(path))
    return fail("machine credential path must be clean and absolute", ErrorKind::invalid);
  // Opened without following a link, then examined through the descriptor: what is read is
  // what was checked.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(std::string(kBadFile), ErrorKind::invalid);
  auto info = files::examine_fd(fd.get());
  // Permissions must be exactly 0600, so 0400 fails too.
  if (!info || !info->regular || info->perm != 0600 || info->size > kMaxCredentialFile)
    return fail(std::string(kBadFile), ErrorKind::invalid);
  auto bytes = files::read_fd_bounded(fd.get(), kMaxCredentialFile);
  if (!bytes) {
    // A file that reads longer than the limit is reported as a bad file rather than as too large.
    if (bytes.error().is(ErrorKind::too_large)) return fail(std::string(kBadFile), ErrorKind::invalid);
    return fail(bytes.error());
  }
  std::string_view token = text::trim_space(*bytes);
  // White space around the token is trimmed, but any white space or NUL inside it makes the file
  // invalid.
  if (!token.starts_with(machineauth::kTokenPrefix) ||
      token.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos)
    return fail("machine credential file is invalid", ErrorKind::invalid);
  return std::string(token);
}

Result<std::string> Client::Do(const Deadline& d, std::string_view method, std::string_view path,
                               std::optional<std::string> body) const {
  // The origin is checked on every call, and the credential is read on every call too, so a
  // replaced file takes effect at the next request.
  if (!valid_origin(Origin) || !path.starts_with("/api/v1/"))
    return fail("Console origin or API path is invalid", ErrorKind::invalid);
  auto token = ReadCredential(CredentialFile);
  if (!token) return fail(token.error());

  httpclient::Request req;
  req.method = std::string(method);
  req.url = Origin + std::string(path);
  req.headers.add("Authorization", "Bearer " + *token);
  req.headers.add("Accept", "application/json");
  // Only POST sends a body and a Content-Type, so a body passed with any other method is dropped.
  // A POST without a body sends an empty one.
  if (method == "POST") {
    req.headers.add("Content-Type", "application/json");
    req.body = body.value_or("");
  }
  httpclient::Options options;
  options.deadline = d.deadline;
  options.stop = d.stop;
  options.max_body = kMaxAnswer;
  bool rejected = false;
  auto head = [&](const httpclient::Response& r) -> Status {
    // A success that declares an oversized length fails before its body is read, and the too_large
    // error becomes kInvalidAnswer below.
    if (r.status == 200 && r.content_length && *r.content_length > kMaxAnswer)
      return fail(std::string(kInvalidAnswer), ErrorKind::too_large);
    // A refusal's body is read too, for the reason it gives.
    rejected = r.status != 200;
    return {};
  };
  std::string answer;
  auto sink = [&](std::string_view piece) -> Status {
    // A refusal body is capped at kMaxRefusal here, while a success body is bounded by
    // options.max_body.
    if (rejected && answer.size() + piece.size() > kMaxRefusal) return fail("refusal is too large", ErrorKind::too_large);
    answer.append(piece);
    return {};
  };
  std::optional<httpclient::Client> own;
  const httpclient::Client* http = HTTP;
  // Without an injected client, a local one is made for this call only.
  if (!http) http = &own.emplace();
  auto sent = http->send(req, sink, options, head);
  // Every non-200 status is reported as forbidden. If reading the refusal body failed, the reason
  // is left out.
  if (rejected) return fail(RefusalMessage(sent ? answer : std::string_view()), ErrorKind::forbidden);
  if (!sent) {
    if (sent.error().is(ErrorKind::too_large)) return fail(std::string(kInvalidAnswer), ErrorKind::invalid);
    return fail(sent.error());
  }
  // The body must be non-empty, no larger than kMaxAnswer and parse as JSON; anything else is
  // kInvalidAnswer.
  if (answer.empty() || answer.size() > kMaxAnswer || !json::parse(answer))
    return fail(std::string(kInvalidAnswer), ErrorKind::invalid);
  return answer;
}

Result<std::string> Client::Targets(const Deadline& d) const { return Do(d, "GET", "/api/v1/targets"); }

Result<std::string> Client::Target(const Deadline& d, std::string_view target) const {
  return Do(d, "GET", "/api/v1/targets/" + segment(target));
}

Result<std::string> Client::Candidates(const Deadline& d, std::string_view target) const {
  return Do(d, "GET", "/api/v1/targets/" + segment(target) + "/candidates");
}

Result<std::string> Client::Operations(const Deadline& d, std::string_view target) const {
  return Do(d, "GET", "/api/v1/targets/" + segment(target) + "/operations");
}

Result<std::string> Client::Configurations(const Deadline& d, std::string_view target) const {
  return Do(d, "GET", "/api/v1/targets/" + segment(target) + "/configurations");
}

Result<std::string> Client::Stage(const Deadline& d, const StageRequest& r) const {
  // The console receives exactly these four fields in the staging request.
  bj::object body{{"target_id", r.TargetID},
                  {"version", r.Version},
                  {"sha256", r.SHA256},
                  {"configuration_sha256", r.ConfigurationSHA256}};
  return Do(d, "POST", "/api/v1/candidates/stage", json::encode(body));
}

Result<std::string> Client::ActivateNonProduction(const Deadline& d, std::string_view target, std::string_view candidate,
                                                  std::string_view nonce) const {
  bj::object body{{"candidate_id", candidate}, {"operation_nonce", nonce}};
  return Do(d, "POST", "/api/v1/targets/" + segment(target) + "/activate", json::encode(body));
}

}  // namespace vost::consoleclient
