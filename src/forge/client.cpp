/*
 * Issues authenticated calls to the forge's repository API for one owner and repository. New
 * checks the base URL and keeps it as an origin without a trailing slash, and repo_url escapes
 * owner and repository under "/api/v1/repos/". Every request gets the token header, and options
 * sets the call deadline and same-origin redirects. JSON calls go through get_json and are then
 * decoded by the decode functions. Tree streams its reply into a TreeDecoder, and Archive streams
 * its reply into the blob store. Transport errors pass through RequestFailure, so a refused
 * redirect is reported apart from other failures.
 */
#include "forge/client.hpp"

#include <boost/url.hpp>
#include <optional>

#include "platform/json.hpp"

namespace vost::forge {
namespace {

namespace bj = boost::json;

// These are the URI unreserved characters: letters, digits and "-._~". Every other byte is
// percent-encoded.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Each "/"-separated part of a file path escaped on its own.
std::string escape_path(std::string_view path) {
  std::string out;
  // Slashes are kept and only the text between them is escaped, so "docs/a b.md" becomes
  // "docs/a%20b.md". An empty segment, as in "a//b", stays empty.
  for (;;) {
    auto slash = path.find('/');
    out += EscapeComponent(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string EscapeComponent(std::string_view text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      // The byte is taken unsigned so that a UTF-8 byte such as 0xC3 yields "%C3" from its two
      // nibbles, not a negative index. "é" becomes "%C3%A9".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

Error RequestFailure(const Error& cause) {
  // The client's own invalid requests are ruled out by New; what is left is a redirect it refused.
  if (cause.is(ErrorKind::invalid)) return Error{"forge redirect left the configured origin", ErrorKind::invalid};
  return cause.wrapped("forge API request failed");
}

Result<Client> Client::New(const httpclient::Client& http, std::string_view base_url, std::string owner,
                           std::string repository, std::string token, Bounds bounds) {
  auto u = boost::urls::parse_absolute_uri(base_url);
  // Only a bare https origin passes. A path other than a single "/" refuses the URL, as do
  // credentials, a query or a fragment, and an empty owner or repository.
  if (!u || u->scheme() != "https" || u->encoded_host().empty() || u->has_userinfo() || u->has_query() ||
      u->has_fragment() || (!u->encoded_path().empty() && u->encoded_path() != "/") || owner.empty() ||
      repository.empty())
    return fail("forge origin is invalid", ErrorKind::invalid);
  std::string origin(base_url);
  // Dropping one trailing slash lets repo_url append "/api/v1/..." without producing a double
  // slash.
  if (origin.ends_with('/')) origin.pop_back();
  return Client(http, std::move(origin), std::move(owner), std::move(repository), std::move(token), bounds);
}

Client::Client(const httpclient::Client& http, std::string origin, std::string owner, std::string repository,
               std::string token, Bounds bounds)
    : http_(&http),
      origin_(std::move(origin)),
      owner_(std::move(owner)),
      repository_(std::move(repository)),
      token_(std::move(token)),
      bounds_(bounds) {}

std::string Client::repo_url(std::string_view rest) const {
  // Owner and repository are escaped on every call; rest is appended as given, so callers escape
  // their own parts.
  return origin_ + "/api/v1/repos/" + EscapeComponent(owner_) + "/" + EscapeComponent(repository_) + "/" +
         std::string(rest);
}

httpclient::Request Client::request(std::string method, std::string url) const {
  httpclient::Request r{.method = std::move(method), .url = std::move(url)};
  r.headers.add("Authorization", "token " + token_);
  r.headers.add("Accept", "application/json");
  return r;
}

httpclient::Options Client::options(const std::stop_token& stop, std::uint64_t max_body) const {
  httpclient::Options o;
  // The deadline is fixed when the options are built, so the call's clock starts here and not when
  // the connection opens.
  o.deadline = std::chrono::steady_clock::now() + bounds_.Call;
  o.max_body = max_body;
  o.redirects = httpclient::Redirects::same_origin;
  o.stop = stop;
  return o;
}

httpclient::Options Client::stream_options(const std::stop_token& stop, std::uint64_t max_body) const {
  // A large clone or archive at a modest rate takes minutes: only a stalled peer is cut.
  httpclient::Options o = options(stop, max_body);
  // This replaces the JSON call's deadline. A body that stays below 1024 bytes a second for
  // TransferIdle is cut, even though the overall bound is far away.
  o.deadline = std::chrono::steady_clock::now() + bounds_.TransferTotal;
  o.low_speed_bytes = 1024;
  o.low_speed_time = bounds_.TransferIdle;
  return o;
}

Result<std::string> Client::get_json(std::string url, const std::stop_token& stop) const {
  auto res = http_->fetch(request("GET", std::move(url)), options(stop, kMaxReplyBytes));
  if (!res) {
    // Exceeding kMaxReplyBytes keeps the too_large kind but reports the reply, not the transport,
    // as the fault.
    if (res.error().is(ErrorKind::too_large)) return fail("forge API response is invalid", ErrorKind::too_large);
    return fail(RequestFailure(res.error()));
  }
  // Only 200 is accepted; any other status drops the body and counts as unavailable.
  if (res->status != 200) return fail("forge API request failed", ErrorKind::unavailable);
  return std::move(res->body);
}

Result<Commit> Client::Commit(std::string_view sha, const std::stop_token& stop) const {
  auto body = get_json(repo_url("git/commits/" + EscapeComponent(sha)), stop);
  if (!body) return fail(body.error());
  return DecodeCommit(*body);
}

Result<std::string> Client::Contents(std::string_view path, std::string_view ref, const std::stop_token& stop) const {
  // The ref is escaped as a query value, so a "&" or "#" in it becomes "%26" or "%23" and cannot
  // add parameters.
  auto body = get_json(repo_url("contents/" + escape_path(path) + "?ref=" + EscapeComponent(ref)), stop);
  if (!body) return fail(body.error());
  return DecodeContents(*body);
}

Result<std::vector<TreeEntry>> Client::Tree(std::string_view ref, const std::stop_token& stop) const {
  // Tens of megabytes for a large repository: decoded as it arrives, under the idle bound.
  TreeDecoder decoder;
  // When head or sink refuses, send fails as well. refused keeps the real cause so that it is not
  // reported as a transport failure.
  std::optional<Error> refused;  // by the status check or the decoder, not the transfer
  auto head = [&](const httpclient::Response& r) -> Status {
    if (r.status == 200) return {};
    refused = Error{"forge API request failed", ErrorKind::unavailable};
    return fail(*refused);
  };
  auto sink = [&](std::string_view piece) -> Status {
    auto st = decoder.write(piece);
    if (!st) refused = st.error();
    return st;
  };
  auto res = http_->send(request("GET", repo_url("git/trees/" + EscapeComponent(ref) + "?recursive=true")), sink,
                         stream_options(stop, kMaxTreeReplyBytes), head);
  // This check comes before the transport result on purpose: a bad status or malformed tree
  // reports its own error, not "forge API request failed".
  if (refused) return fail(*refused);
  if (!res) {
    if (res.error().is(ErrorKind::too_large)) return fail("repository tree reply is too large", ErrorKind::too_large);
    return fail(RequestFailure(res.error()));
  }
  // The decoder gives its verdict on the whole document only after the last piece has arrived.
  return decoder.finish();
}

Status Client::PostStatus(std::string_view sha, std::string_view state, std::string_view description,
                          const std::stop_token& stop) const {
  auto req = request("POST", repo_url("statuses/" + EscapeComponent(sha)));
  req.headers.add("Content-Type", "application/json");
  // The context is fixed, so every update replaces the same status line on the commit; target_url
  // is sent empty.
  req.body = json::encode(bj::object{
      {"context", "vost/build"}, {"description", description}, {"state", state}, {"target_url", ""}});
  auto opts = options(stop, kMaxReplyBytes);
  opts.truncate_2xx = true;  // only the status matters
  auto res = http_->fetch(req, opts);
  if (!res) return fail(RequestFailure(res.error()).wrapped("forge status update failed"));
  // Status creation answers 201, so even a 200 is refused here.
  if (res->status != 201) return fail("forge status update failed", ErrorKind::unavailable);
  return {};
}

namespace {

// The body of an archive answer as the blob store reads it, remembering a transfer failure
// so that it is told apart from the store's own refusals.
class BodyReader final : public cas::Reader {
 public:
  explicit BodyReader(httpclient::Stream& stream) : stream_(stream) {}
  // Passes the stream's result through unchanged and keeps the last transfer error for Archive to
  // inspect after Import returns.
  Result<std::size_t> read(char* dst, std::size_t n) override {
    auto got = stream_.read(dst, n);
    if (!got) failure = got.error();
    return got;
  }
  std::optional<Error> failure;

 private:
  httpclient::Stream& stream_;
};

}  // namespace

Result<cas::Blob> Client::Archive(std::string_view sha, const cas::Store& store, const std::stop_token& stop) const {
  constexpr const char* kUnavailable = "forge source archive is unavailable or oversized";
  auto stream = http_->open(request("GET", repo_url("archive/" + EscapeComponent(sha) + ".tar.gz")),
                            stream_options(stop, static_cast<std::uint64_t>(kMaxArchiveBytes)));
  if (!stream) {
    const Error& e = stream.error();
    // An invalid error from opening can only be a refused redirect, so RequestFailure renames it;
    // any other error keeps its own message and kind under the download message.
    return fail((e.is(ErrorKind::invalid) ? RequestFailure(e) : e).wrapped(kUnavailable));
  }
  const auto& head = stream->response();
  if (head.status != 200) return fail(kUnavailable, ErrorKind::unavailable);
  // A missing length counts as too_large along with 0 bytes or more than kMaxArchiveBytes, because
  // Import must know the size in advance.
  if (!head.content_length || *head.content_length < 1 ||
      *head.content_length > static_cast<std::uint64_t>(kMaxArchiveBytes))
    return fail(kUnavailable, ErrorKind::too_large);
  BodyReader body(*stream);
  auto blob = store.Import(body, static_cast<std::int64_t>(*head.content_length));
  if (blob) return blob;
  // If the body reader recorded a failure, the stream broke and the download message applies;
  // otherwise the store refused the bytes themselves.
  if (body.failure) return fail(body.failure->wrapped(kUnavailable));
  return fail(blob.error().wrapped("capture source archive"));
}

}  // namespace vost::forge
