/*
 * Tests Resolver, which turns a request's peer address, Host and, for trusted proxies, the
 * X-Forwarded-* headers into Metadata with a fresh request ID. New validates the trusted CIDR list
 * and the entropy size; Resolve applies forwarding only when the direct peer falls in a trusted
 * range; Middleware attaches the result to the request and sets X-Request-ID, or answers with an
 * error without reaching the handler.
 */
#include "web/requestmeta/requestmeta.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/http/recorder.hpp"

namespace vost::requestmeta {
namespace {

// A vector of pairs keeps repeated header fields and their order, which several forwarding cases
// rely on.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;
};

Result<Metadata> resolve(const Resolver& r, std::string peer, Headers h, std::string host = "console.test") {
  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/");
  req.remote_address = std::move(peer);
  req.host = std::move(host);
  for (auto& [k, v] : h.fields) req.headers.add(k, v);
  return r.Resolve(req);
}

TEST(RequestMeta, New) {
  EXPECT_EQ(Resolver::New({}, {}, 11).error().message, "requestmeta: request ID entropy must be 12 to 32 bytes");
  EXPECT_EQ(Resolver::New({}, {}, 33).error().message, "requestmeta: request ID entropy must be 12 to 32 bytes");
  // The index in the message is zero-based: the second entry is the bad one.
  EXPECT_EQ(Resolver::New({"10.0.0.0/8", "nonsense"}).error().message, "requestmeta: trusted proxy 1 is invalid");
  // A bare address without a prefix length is refused.
  EXPECT_FALSE(Resolver::New({"10.0.0.1"}));
  auto r = Resolver::New({"10.1.2.3/8", "fd00::1/8"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->trusted()[0].text(), "10.0.0.0/8");
  // Host bits are cleared, so each range prints as its network address.
  EXPECT_EQ(r->trusted()[1].text(), "fd00::/8");
}

TEST(RequestMeta, DirectPeerIgnoresForwardingHeaders) {
  auto r = *Resolver::New({});
  auto m = resolve(r, "[::ffff:192.0.2.1]:5555",
                   {{{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "x"}}});
  ASSERT_TRUE(m) << m.error().message;
  // With no trusted proxies the forwarding headers are ignored, and an IPv4-mapped peer is
  // reported in IPv4 form.
  EXPECT_EQ(m->ClientIP.text(), "192.0.2.1");
  EXPECT_EQ(m->ClientIPSource, "peer");
  EXPECT_EQ(m->Scheme, "http");
  EXPECT_EQ(m->Host, "console.test");
  EXPECT_EQ(m->ForwardedFor, "");
  EXPECT_EQ(m->RequestID.size(), 32u);
  // The request ID is lowercase hex.
  EXPECT_EQ(m->RequestID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RequestMeta, TrustedForwarding) {
  auto r = *Resolver::New({"10.0.0.0/8"});
  struct Case {
    std::string peer;
    Headers h;
    std::string client;  // empty: refused as forwarding error
    std::string source = "forwarded";
    std::string scheme = "http";
    std::string host = "console.test";
  };
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("10.0.0.9");
  const Case cases[] = {
      {"10.0.0.5:1", {{{"X-Forwarded-For", "203.0.113.9, 10.0.0.7"}}}, "203.0.113.9"},
      {"10.0.0.5:1", {{{"X-Forwarded-For", "10.0.0.8"}}}, "10.0.0.8"},
      {"10.0.0.5:1", {{{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}}}, "203.0.113.9"},
      {"10.0.0.5:1", {{{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "10.0.0.7"}}}, "203.0.113.9"},
      {"10.0.0.5:1", {{{"X-Forwarded-For", "::ffff:203.0.113.9"}}}, "203.0.113.9"},
      {"10.0.0.5:1", {{{"X-Forwarded-Proto", " HTTPS "}, {"X-Forwarded-Host", "Console.Example"}}}, "10.0.0.5", "peer",
       "https", "console.example"},
      {"192.0.2.1:1", {{{"X-Forwarded-For", "garbage"}}}, "192.0.2.1", "peer"},  // untrusted peer: never read
      {"10.0.0.5:1", {{{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "https"}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-For", many}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-For", "fe80::1%eth0"}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-For", "203.0.113.9,,10.0.0.7"}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-Proto", "ftp"}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-Proto", "https, http"}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-Host", "a b"}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-Host", "a,b"}}}, ""},
      {"10.0.0.5:1", {{{"X-Forwarded-For", std::string(4097, '1')}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + (c.h.fields.empty() ? "" : c.h.fields[0].second.substr(0, 40)));
    auto m = resolve(r, c.peer, c.h);
    if (c.client.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message, kForwardingError);
      continue;
    }
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->ClientIP.text(), c.client);
    EXPECT_EQ(m->ClientIPSource, c.source);
    // Taking the text before ':' works here only because every peer in these cases is IPv4.
    EXPECT_EQ(m->ProxyPeerIP.text(), c.peer.substr(0, c.peer.find(':')));
    EXPECT_EQ(m->Scheme, c.scheme);
    EXPECT_EQ(m->Host, c.host);
  }
}

TEST(RequestMeta, HostAndRemoteAddressFailures) {
  auto r = *Resolver::New({});
  // Bad characters, an empty host and an over-long host all count as forwarding errors, even
  // without a proxy.
  for (std::string host : std::vector<std::string>{"a b", "a,b", "a/b", "a\\b", "", std::string(1025, 'h')})
    EXPECT_EQ(resolve(r, "127.0.0.1:1", {}, host).error().message, kForwardingError) << host;
  EXPECT_EQ(resolve(r, "127.0.0.1", {}).error().message, "requestmeta: remote address must contain host and port");
  EXPECT_EQ(resolve(r, "host:1", {}).error().message, "requestmeta: remote address is invalid");
  // An entropy source that fails is wrapped with context instead of producing an ID.
  auto broken = *Resolver::New({}, [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); });
  EXPECT_EQ(resolve(broken, "127.0.0.1:1", {}).error().message, "requestmeta: generate request ID: no entropy");
}

TEST(RequestMeta, Middleware) {
  auto r = *Resolver::New({});
  std::set<std::string> ids;
  int reached = 0;
  auto h = r.Middleware([&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    ++reached;
    const auto* m = MetadataOf(req);
    ASSERT_NE(m, nullptr);
    (void)w.write(m->RequestID);
  });
  for (int i = 0; i < 3; ++i) {
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", "/");
    httpserver::Recorder w;
    h(req, w);
    // The header and the metadata seen by the handler carry the same ID, and the set shows three
    // requests get three distinct IDs.
    EXPECT_EQ(w.header("X-Request-ID"), w.body);
    ids.insert(w.body);
  }
  EXPECT_EQ(ids.size(), 3u);

  httpserver::Request bad;
  httpserver::MakeRequest(bad, "GET", "/");
  bad.host = "a b";
  httpserver::Recorder w;
  h(bad, w);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "invalid forwarding metadata\n");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  // A forwarding failure answers 400 before an ID is issued, so no X-Request-ID is set.
  EXPECT_EQ(w.header("X-Request-ID"), "");

  httpserver::Request nopeer;
  httpserver::MakeRequest(nopeer, "GET", "/");
  nopeer.remote_address = "pipe";
  httpserver::Recorder w2;
  h(nopeer, w2);
  EXPECT_EQ(w2.status(), 503);
  EXPECT_EQ(w2.body, "request metadata unavailable\n");
  // An unparseable peer gives 503, and neither failure reached the handler.
  EXPECT_EQ(reached, 3);
}

}  // namespace
}  // namespace vost::requestmeta
