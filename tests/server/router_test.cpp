/*
 * Tests Router's "METHOD /path" patterns with {name}, {name...} and {$} wildcards, and the
 * matching of requests to the most specific of them. Route returns a status: 0 on a match, with
 * pattern and values; 301 with a location for unclean or slashless paths; 405 with Allow; 404; and
 * 400. Serve applies that result to a real request and writer and records the matched pattern on
 * the request.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace vost::server {
namespace {

// Routing tests only check which pattern matched, so handlers do nothing.
void noop(httpserver::Request&, httpserver::ResponseWriter&) {}

// Every pattern in this table must register without conflict; a refusal fails the test with the
// router's message.
Router table() {
  Router r;
  for (const char* p : {
           "GET /{$}",
           "GET /healthz",
           "GET /login/",
           "GET /app/",
           "GET /app/hosts/",
           "GET /app/targets/{target}/",
           "GET /app/targets/{target}/configuration/",
           "POST /app/targets/{target}/configuration/",
           "GET /app/targets/{target}/configuration/{digest}/export",
           "POST /app/targets/{target}/builds/{job}/stage",
           "GET /api/operations/{operation}",
           "POST /api/operations/finish",
           "GET /api/v1/targets/{target}",
           "GET /api/v1/targets/{target}/candidates",
           "HEAD /api/v1/workers/attempts/{attempt}/blobs/{digest}",
           "PUT /api/v1/workers/attempts/{attempt}/blobs/{digest}",
           "GET /api/v1/workers/attempts/{attempt}/git/{endpoint...}",
           "POST /api/v1/workers/attempts/{attempt}/git/{endpoint...}",
           "POST /logout/",
       }) {
    auto st = r.Handle(p, noop);
    EXPECT_TRUE(st) << p << ": " << st.error().message;
  }
  return r;
}

TEST(Router, RoutesTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* pattern;  // matched pattern, or redirect location, or Allow
    std::vector<std::pair<std::string, std::string>> values;
  };
  // HEAD is served by GET patterns, and Allow then lists "GET, HEAD". A trailing slash in a
  // pattern matches the whole subtree. Percent-escapes are decoded only after segments are split,
  // so "a%2Fb" stays one segment. The blob routes define only HEAD and PUT, so GET gets "HEAD,
  // PUT". Paths with ".", ".." or "//" redirect to their cleaned form, while a bad escape or "*"
  // answers 400.
  const Case cases[] = {
      {"GET", "/", 0, "GET /{$}"},
      {"HEAD", "/", 0, "GET /{$}"},
      {"GET", "/healthz", 0, "GET /healthz"},
      {"HEAD", "/healthz", 0, "GET /healthz"},
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"GET", "/nope", 404, ""},
      {"GET", "/healthz/", 404, ""},
      {"GET", "/app", 301, "/app/"},
      {"GET", "/app/", 0, "GET /app/"},
      {"GET", "/app/unknown/deeper", 0, "GET /app/"},
      {"GET", "/app/hosts/", 0, "GET /app/hosts/"},
      {"GET", "/app/targets/web/", 0, "GET /app/targets/{target}/", {{"target", "web"}}},
      {"GET", "/app/targets/web", 301, "/app/targets/web/"},
      {"GET", "/app/targets/web/other", 0, "GET /app/targets/{target}/", {{"target", "web"}}},
      {"GET", "/app/targets/a%2Fb/", 0, "GET /app/targets/{target}/", {{"target", "a/b"}}},
      {"GET", "/app/targets/web/configuration/", 0, "GET /app/targets/{target}/configuration/", {{"target", "web"}}},
      {"POST", "/app/targets/web/configuration/", 0, "POST /app/targets/{target}/configuration/", {{"target", "web"}}},
      {"GET", "/app/targets/web/configuration/abc/export", 0, "GET /app/targets/{target}/configuration/{digest}/export",
       {{"target", "web"}, {"digest", "abc"}}},
      {"POST", "/app/targets/web/", 405, "GET, HEAD"},
      {"POST", "/app/targets/t/builds/j/stage", 0, "POST /app/targets/{target}/builds/{job}/stage",
       {{"target", "t"}, {"job", "j"}}},
      {"POST", "/api/operations/finish", 0, "POST /api/operations/finish"},
      {"GET", "/api/operations/finish", 0, "GET /api/operations/{operation}", {{"operation", "finish"}}},
      {"DELETE", "/api/operations/op1", 405, "GET, HEAD"},
      {"GET", "/api/v1/targets/web", 0, "GET /api/v1/targets/{target}", {{"target", "web"}}},
      {"GET", "/api/v1/targets/web/candidates", 0, "GET /api/v1/targets/{target}/candidates", {{"target", "web"}}},
      {"GET", "/api/v1/targets/web/operations", 404, ""},
      {"HEAD", "/api/v1/workers/attempts/a1/blobs/d1", 0, "HEAD /api/v1/workers/attempts/{attempt}/blobs/{digest}",
       {{"attempt", "a1"}, {"digest", "d1"}}},
      {"GET", "/api/v1/workers/attempts/a1/blobs/d1", 405, "HEAD, PUT"},
      {"GET", "/api/v1/workers/attempts/a1/git/info/refs", 0, "GET /api/v1/workers/attempts/{attempt}/git/{endpoint...}",
       {{"attempt", "a1"}, {"endpoint", "info/refs"}}},
      {"POST", "/api/v1/workers/attempts/a1/git/a%2Fb", 0, "POST /api/v1/workers/attempts/{attempt}/git/{endpoint...}",
       {{"attempt", "a1"}, {"endpoint", "a/b"}}},
      {"POST", "/logout", 301, "/logout/"},
      {"GET", "/app/../healthz", 301, "/healthz"},
      {"GET", "//healthz", 301, "/healthz"},
      {"GET", "/app/./hosts/", 301, "/app/hosts/"},
      {"GET", "/app/%zz", 400, ""},
      {"GET", "*", 400, ""},
  };
  Router r = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto out = r.Route(c.method, c.path);
    EXPECT_EQ(out.status, c.status);
    switch (c.status) {
      case 0:
        EXPECT_EQ(out.pattern, c.pattern);
        EXPECT_EQ(out.values, c.values);
        break;
      case 301: EXPECT_EQ(out.location, c.pattern); break;
      case 405: EXPECT_EQ(out.allow, c.pattern); break;
      // For 404 and 400 no pattern is reported.
      default: EXPECT_TRUE(out.pattern.empty());
    }
  }
}

TEST(Router, RefusesBadAndConflictingPatterns) {
  struct Case {
    std::vector<const char*> patterns;  // the last one must be refused
  };
  // The first three pairs are refused because both patterns would match the same requests with
  // neither more specific. The others break the syntax: "..." not last, a missing method or slash,
  // two or partial wildcards in one segment, {$} not at the end, a repeated or digit-led name, an
  // empty segment, and an exact duplicate.
  const Case cases[] = {
      {{"GET /a/{x}", "GET /a/{y}"}},
      {{"GET /a/{x}/c", "GET /a/b/{y}"}},
      {{"GET /a/", "GET /a/{rest...}"}},
      {{"GET /a/{x...}/b"}},
      {{"GET a"}},
      {{"/a"}},
      {{"GET /a/{x}{y}"}},
      {{"GET /a/x{y}"}},
      {{"GET /a/{$}/b"}},
      {{"GET /{a}/{a}"}},
      {{"GET /a//b"}},
      {{"GET /{1x}"}},
      {{"GET /healthz", "GET /healthz"}},
  };
  for (const auto& c : cases) {
    Router r;
    for (std::size_t i = 0; i + 1 < c.patterns.size(); ++i) ASSERT_TRUE(r.Handle(c.patterns[i], noop));
    EXPECT_FALSE(r.Handle(c.patterns.back(), noop)) << c.patterns.back();
  }
  Router ok;
  // These coexist: the same path under different methods, a literal beside a wildcard, and shapes
  // that differ by a trailing slash or by {$}.
  for (const char* p : {"GET /x", "POST /x", "HEAD /x", "GET /a/{x}", "GET /a/b", "GET /a/{x}/", "GET /a/{$}"})
    EXPECT_TRUE(ok.Handle(p, noop)) << p;
  EXPECT_EQ(ok.Route("HEAD", "/x").pattern, "HEAD /x");  // more specific than GET for HEAD
  // "/a/" has nothing after the slash, so the {$} pattern takes it.
  EXPECT_EQ(ok.Route("GET", "/a/").pattern, "GET /a/{$}");
}

TEST(Router, ServeRecordsPatternAndAnswersPlainText) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /items/{id}", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    (void)w.write(std::string(req.path_value("id")));
  }));
  ASSERT_TRUE(r.Handle("GET /tree/", noop));

  httpserver::Request get;
  httpserver::MakeRequest(get, "GET", "/items/42");
  httpserver::Recorder w;
  r.Serve(get, w);
  EXPECT_EQ(w.body, "42");
  // Serve stores the matched pattern on the request, which the app log uses as the route.
  EXPECT_EQ(get.pattern, "GET /items/{id}");

  httpserver::Request post;
  httpserver::MakeRequest(post, "POST", "/items/42");
  httpserver::Recorder w405;
  r.Serve(post, w405);
  EXPECT_EQ(w405.status(), 405);
  EXPECT_EQ(w405.header("Allow"), "GET, HEAD");
  EXPECT_EQ(w405.header("Content-Type"), "text/plain; charset=utf-8");
  // A 405 answer leaves the pattern empty, which is why such requests log as unclassified.
  EXPECT_TRUE(post.pattern.empty());

  httpserver::Request tree;
  httpserver::MakeRequest(tree, "GET", "/tree?x=1");
  httpserver::Recorder w301;
  r.Serve(tree, w301);
  EXPECT_EQ(w301.status(), 301);
  // The slash redirect keeps the query string.
  EXPECT_EQ(w301.header("Location"), "/tree/?x=1");
}

TEST(Router, CleanURLPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},         {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"}, {"//a", "/a"},
      {"/a/./b", "/a/b"},  {"/a/../b/", "/b/"}, {"/../..", "/"},     {"/a/.", "/a"},     {"/a/..", "/"},
  };
  // An empty path becomes "/", and ".." never climbs above the root. A trailing slash is kept
  // except when the last element is "." or "..": "/a/." gives "/a".
  for (auto [in, want] : cases) EXPECT_EQ(CleanURLPath(in), want) << in;
}

}  // namespace
}  // namespace vost::server
