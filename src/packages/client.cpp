// Pulling one package version: manifest first, then the artifact straight into the store.
#include "packages/client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <limits>
#include <memory>

#include "cas/store.hpp"
#include "inventory/inventory.hpp"
#include "platform/encoding.hpp"
#include "platform/httpclient/client.hpp"

namespace vost::packages {

namespace {

std::string segment(std::string_view s) { return boost::urls::encode(s, boost::urls::pchars); }

// The origin of the base URL, or nothing when it is more than https, a host and a port.
std::optional<std::string> origin_of(std::string_view base_url) {
  auto u = boost::urls::parse_absolute_uri(base_url);
  if (!u || u->scheme() != "https" || u->encoded_host().empty() || !u->encoded_path().empty() || u->has_query() ||
      u->has_fragment() || u->has_userinfo())
    return std::nullopt;
  return std::string(base_url);
}

// An answer the registry opened for one file, with its declared length checked.
struct Opened {
  httpclient::Stream stream;
  std::int64_t length = 0;
};

class Registry {
 public:
  Registry(const Client& c, const Context& ctx, std::string origin, std::string token)
      : c_(c), ctx_(ctx), origin_(std::move(origin)), token_(std::move(token)) {
    if (!c.HTTP) owned_ = std::make_unique<httpclient::Client>();
    http_ = c.HTTP ? c.HTTP : owned_.get();
  }

  // GET of one file of the selected version; anything but 200 with a declared length of 1 to
  // limit is refused before a body byte is read.
  Result<Opened> open(const Selection& sel, std::string_view file, std::int64_t limit) const {
    httpclient::Request req;
    req.url = origin_ + "/api/packages/" + segment(c_.Owner) + "/generic/" + segment(sel.Package) + "/" +
              segment(sel.Version) + "/" + segment(file);
    req.headers.add("Authorization", "token " + token_);
    req.headers.add("Accept", "application/octet-stream");
    httpclient::Options o;
    o.connect_timeout = c_.Transfer.Connect;
    o.low_speed_bytes = c_.Transfer.LowSpeedBytes;
    o.low_speed_time = c_.Transfer.LowSpeedTime;
    o.deadline = ctx_.Deadline;
    o.stop = ctx_.Stop;
    // The declared length is checked below against the limit, and the reader takes no more:
    // the client's own cap would refuse before the status could be reported.
    o.max_body = std::numeric_limits<std::uint64_t>::max();
    o.redirects = httpclient::Redirects::same_origin;
    auto stream = http_->open(req, o);
    if (!stream) return fail(stream.error());
    const auto& head = stream->response();
    const auto declared = head.content_length;
    // A version or file the registry does not hold is the caller's to correct, not an outage.
    if (head.status != 200 || !declared || *declared == 0 || *declared > static_cast<std::uint64_t>(limit))
      return fail("package registry returned " + head.status_line(),
                  head.status == 404 ? ErrorKind::not_found : ErrorKind::unavailable);
    return Opened{std::move(*stream), static_cast<std::int64_t>(*declared)};
  }

 private:
  const Client& c_;
  const Context& ctx_;
  std::string origin_;
  std::string token_;
  std::unique_ptr<httpclient::Client> owned_;
  const httpclient::Client* http_ = nullptr;
};

Result<std::string> read_manifest(const Registry& registry, const Selection& sel) {
  auto opened = registry.open(sel, sel.Manifest, kManifestLimit);
  if (!opened) return fail(opened.error());
  std::string body;
  char buf[16384];
  while (body.size() <= kManifestLimit) {
    auto n = opened->stream.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (body.empty() || body.size() > kManifestLimit)
    return fail("package response is empty or exceeds limit", ErrorKind::invalid);
  return body;
}

// The response body as the store's reader.
class BodyReader final : public cas::Reader {
 public:
  explicit BodyReader(httpclient::Stream& s) : s_(s) {}
  Result<std::size_t> read(char* dst, std::size_t n) override { return s_.read(dst, n); }

 private:
  httpclient::Stream& s_;
};

}  // namespace

Result<Pulled> Client::Pull(const Context& ctx, const Selection& sel) const {
  if (!inventory::IsName(sel.Package) || !inventory::IsName(sel.Version) || !inventory::IsName(sel.Filename) ||
      !inventory::IsName(sel.Manifest))
    return fail("package selection is invalid", ErrorKind::invalid);
  if (!encoding::is_digest(sel.SHA256)) return fail("package digest is invalid", ErrorKind::invalid);
  const cas::Store store(Root);
  if (auto st = store.Check(); !st) return fail(st.error());
  auto token = ReadSecret(TokenFile);
  if (!token) return fail(token.error());
  auto origin = origin_of(BaseURL);
  if (!origin) {
    const Error bad{"package base URL is invalid", ErrorKind::invalid};
    return fail("pull manifest", bad);
  }
  const Registry registry(*this, ctx, std::move(*origin), std::move(*token));

  auto manifest = read_manifest(registry, sel);
  if (!manifest) return fail("pull manifest", manifest.error());

  auto opened = registry.open(sel, sel.Filename, kArtifactLimit);
  if (!opened) return fail("pull artifact", opened.error());
  auto writer = store.PutWriter(opened->length, sel.SHA256);
  if (!writer) return fail("store artifact", writer.error());
  // A blob already stored is not downloaded again; dropping the stream ends the transfer.
  if (const auto& existing = writer->existing()) return Pulled{existing->Path, std::move(*manifest)};
  BodyReader body(opened->stream);
  auto blob = writer->copy_from(body);
  if (!blob) return fail("store artifact", blob.error());
  return Pulled{blob->Path, std::move(*manifest)};
}

}  // namespace vost::packages
