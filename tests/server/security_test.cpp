/*
 * Checks the rule that decides whether a state-changing request may proceed, through a table of
 * requests given to permitsMutation, and then the security layer that wraps a handler. Each row
 * pairs method, path, Origin, fetch metadata and media type with a verdict. Machine, worker and
 * webhook paths must carry no browser headers, a few form endpoints are judged by media type
 * alone, and everything else needs the configured origin exactly or, on two paths, "Origin: null"
 * with same-origin metadata. The second test shows that a refused request never reaches the
 * wrapped handler yet still gets every hardening header, while reads pass.
 */
#include "server/security.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace vost::server {
namespace {

// The configured origin given to every check. Request Origin values are compared with it as whole
// strings, so the same origin with a trailing "/" is refused.
constexpr std::string_view kOrigin = "https://console.example";

TEST(Security, PermitsMutation) {
  // The form media type shared by rows where only the path, origin or metadata is under test.
  const char* form = "application/x-www-form-urlencoded";
  struct Case {
    MutationRequest r;
    bool allowed;
  };
  // The media type is matched without regard to case, and its parameters must be complete.
  // "charset=utf-8" passes, but a bare "charset" fails. The form exemption holds only for POST, so
  // PUT /logout/ falls back to the origin rule and is refused without an Origin.
  const Case cases[] = {
      // Machine, worker and webhook paths: only clients without browser headers.
      {{"POST", "/api/v1/workers/lease", "", "", "application/json"}, true},
      {{"POST", "/api/v1/workers/lease", kOrigin, "", "application/json"}, false},
      {{"POST", "/api/v1/workers/lease", "", "same-origin", "application/json"}, false},
      {{"PUT", "/api/v1/workers/attempts/a/blobs/d", "", "", ""}, true},
      {{"POST", "/hooks/gitea/src", "", "", "application/json"}, true},
      {{"POST", "/hooks/gitea/src", "https://evil.example", "", ""}, false},
      // Form posts: the media type decides, "Origin" is not consulted.
      {{"POST", "/logout/", "https://evil.example", "", "application/x-www-form-urlencoded; charset=utf-8"}, true},
      {{"POST", "/logout/", "", "", "Application/X-WWW-Form-Urlencoded"}, true},
      {{"POST", "/logout/", kOrigin, "", "application/json"}, false},
      {{"POST", "/logout/", kOrigin, "", "application/x-www-form-urlencoded; charset"}, false},
      {{"POST", "/app/targets/web/configuration/", "", "", form}, true},
      {{"POST", "/app/targets/web/candidates/stage", "", "", form}, true},
      {{"POST", "/app/targets/web/candidates/stage", kOrigin, "", "multipart/form-data"}, false},
      {{"POST", "/app/hosts/receipt/", "", "", form}, true},
      // Everything else needs the configured origin exactly.
      {{"POST", "/app/builds/onboard", "", "", form}, false},
      {{"POST", "/app/builds/onboard", kOrigin, "", form}, true},
      {{"POST", "/app/targets/web/builds/j/stage", "", "", form}, false},
      // The browser's own form posts to those two carry "Origin: null"; the fetch metadata
      // must then say same-origin.
      {{"POST", "/app/builds/onboard", "null", "same-origin", form}, true},
      {{"POST", "/app/targets/web/builds/j/stage", "null", "same-origin", form}, true},
      {{"POST", "/app/builds/onboard", "null", "cross-site", form}, false},
      {{"POST", "/app/builds/onboard", "null", "", form}, false},
      {{"POST", "/app/builds/onboard", "null", "same-origin", "application/json"}, false},
      {{"POST", "/app/targets/web/builds/j/configuration", "null", "same-origin", form}, false},
      {{"POST", "/api/operations/finish", "null", "same-origin", "application/json"}, false},
      {{"POST", "/api/operations/finish", kOrigin, "same-origin", "application/json"}, true},
      {{"POST", "/api/operations/finish", "https://console.example/", "", "application/json"}, false},
      {{"POST", "/api/operations/finish", "", "", "application/json"}, false},
      {{"DELETE", "/unknown", kOrigin, "", ""}, true},
      {{"PUT", "/logout/", "", "", form}, false},
      // Paths are classified as the router sees them: an escaped "/" stays inside its segment.
      {{"POST", "/app/targets/web/builds/j%2Fcandidates/stage", "", "", form}, false},
      {{"POST", "/app/targets/web%2Fx/candidates/stage", "", "", form}, true},
      {{"POST", "/app/targets/web/builds/j/configuration%2F", "", "", form}, false},
      {{"POST", "/api%2Fv1/workers/lease", "", "", "application/json"}, false},
      {{"POST", "/%6Cogout/", "https://evil.example", "", form}, true},
  };
  // The loop has no index, so the request fields are streamed into the failure message to show
  // which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(permitsMutation(c.r, kOrigin), c.allowed) << c.r.method << " " << c.r.path << " origin=" << c.r.origin
                                                         << " type=" << c.r.content_type;
}

TEST(Security, LayerSetsHeadersAndRefusesCrossOrigin) {
  // Counts handler runs, to prove that a refused request is answered by the layer alone.
  int reached = 0;
  auto h = security(std::string(kOrigin), [&](httpserver::Request&, httpserver::ResponseWriter& w) {
    ++reached;
    w.headers().set("Cache-Control", "private");  // a handler may still override
    (void)w.write("ok");
  });
  httpserver::Request post;
  // The finish endpoint has no exemption, so a foreign Origin makes the layer refuse it.
  httpserver::MakeRequest(post, "POST", "/api/operations/finish");
  post.headers.add("Origin", "https://evil.example");
  httpserver::Recorder w;
  h(post, w);
  // The layer writes the 403 JSON answer itself, and the handler count stays at zero.
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body, "{\"error\":\"same-origin request required\"}\n");
  // The hardening headers appear even on a refusal the layer wrote, so they do not depend on the
  // handler running.
  EXPECT_EQ(w.header("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");

  httpserver::Request head;
  // HEAD does not change state, so the origin rule does not apply.
  httpserver::MakeRequest(head, "HEAD", "/api/v1/workers/attempts/a/blobs/d");
  head.headers.add("Origin", "https://evil.example");  // reads are never refused
  httpserver::Recorder w2;
  w2.headers().set("Cache-Control", "public");
  h(head, w2);
  // The handler ran once, for the HEAD request only, even though its Origin was foreign.
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace vost::server
