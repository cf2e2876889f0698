/*
 * CheckGitRequest admits only the two read-side requests of Git smart HTTP; in service.cpp,
 * GitHTTP calls it before Client::Git, which does no check of its own. Client::Git builds the
 * forge URL from the escaped owner and repository plus the raw endpoint, and authenticates with
 * Basic credentials made of the owner and the token. It forwards only the worker's type, encoding
 * and protocol headers and wraps any body reader in a running byte count. The answer's stream is
 * returned only after its status is 200 and its media type matches the method.
 */
#include "forge/git.hpp"

#include "forge/client.hpp"
#include "platform/encoding.hpp"

namespace vost::forge {
namespace {

constexpr std::string_view kAdvertisement = "application/x-git-upload-pack-advertisement";
constexpr std::string_view kResult = "application/x-git-upload-pack-result";

}  // namespace

Status CheckGitRequest(const GitRequest& r) {
  if (r.Method == "GET") {
    // A GET is allowed only for ref discovery and must declare no body.
    if (r.Endpoint != "info/refs" || r.Query != "service=git-upload-pack" || r.ContentLength != 0)
      return fail("Git discovery request is invalid", ErrorKind::invalid);
  } else if (r.Method == "POST") {
    // A chunked body (length -1) is bounded as it streams.
    if (r.Endpoint != "git-upload-pack" || !r.Query.empty() || r.ContentType != "application/x-git-upload-pack-request" ||
        r.ContentLength == 0 || r.ContentLength < -1 || r.ContentLength > kMaxGitRequestBytes ||
        (!r.ContentEncoding.empty() && r.ContentEncoding != "gzip"))
      return fail("Git upload-pack request is invalid", ErrorKind::invalid);
  } else {
    return fail("Git method is invalid", ErrorKind::invalid);
  }
  // This check applies to both methods; an absent Git-Protocol header passes.
  if (!r.GitProtocol.empty() && r.GitProtocol != "version=2") return fail("Git protocol is invalid", ErrorKind::invalid);
  return {};
}

Result<httpclient::Stream> Client::Git(const GitRequest& r, httpclient::BodyReader body, std::uint64_t max_body,
                                       const std::stop_token& stop) const {
  // The endpoint is appended unescaped, since CheckGitRequest has already pinned it to one of two
  // fixed values.
  std::string url = origin_ + "/" + EscapeComponent(owner_) + "/" + EscapeComponent(repository_) + ".git/" +
                    std::string(r.Endpoint);
  if (!r.Query.empty()) url += "?" + std::string(r.Query);
  httpclient::Request req{.method = std::string(r.Method), .url = std::move(url)};
  // The source owner is the user name and the forge token is the password.
  req.headers.add("Authorization", "Basic " + encoding::base64(owner_ + ":" + token_));
  if (!r.ContentType.empty()) req.headers.add("Content-Type", std::string(r.ContentType));
  if (!r.ContentEncoding.empty()) req.headers.add("Content-Encoding", std::string(r.ContentEncoding));
  req.headers.add("Accept", std::string(kResult) + ", " + std::string(kAdvertisement));
  if (!r.GitProtocol.empty()) req.headers.add("Git-Protocol", std::string(r.GitProtocol));
  if (r.Method == "POST") {
    // Counted here too: a chunked body must not slip past the bound.
    std::int64_t sent = 0;
    // The count is captured by value into a mutable lambda, so it persists across calls for the
    // whole stream.
    req.body_reader = [body = std::move(body), sent](std::span<char> buf) mutable -> Result<std::size_t> {
      auto n = body(buf);
      if (!n) return n;
      sent += static_cast<std::int64_t>(*n);
      // The read that brings the total past 16 MiB fails, even when the declared length claimed
      // less.
      if (sent > kMaxGitRequestBytes) return fail("Git upload-pack request is invalid", ErrorKind::too_large);
      return n;
    };
    // A length is set only when one was declared; a chunked body is left without one.
    if (r.ContentLength > 0) req.body_length = static_cast<std::uint64_t>(r.ContentLength);
  }
  auto stream = http_->open(req, stream_options(stop, max_body));
  if (!stream) {
    const Error& e = stream.error();
    // Errors of kind invalid are passed through RequestFailure before being wrapped; all other
    // errors are wrapped as they are.
    return fail((e.is(ErrorKind::invalid) ? RequestFailure(e) : e).wrapped("forge Git read failed"));
  }
  const auto& head = stream->response();
  // Any status other than 200 is reported as unavailable, without the forge's body.
  if (head.status != 200) return fail("forge Git read failed", ErrorKind::unavailable);
  std::string_view type = head.headers.get("Content-Type").value_or("");
  // Parameters are dropped, so "application/x-git-upload-pack-result; charset=x" compares as its
  // bare type.
  type = type.substr(0, type.find(';'));
  if (type != (r.Method == "GET" ? kAdvertisement : kResult))
    return fail("forge Git response type is invalid", ErrorKind::invalid);
  return stream;
}

}  // namespace vost::forge
