// "GET /metrics" behind the machine guard with its own scope, and the health page behind the
// operator session, through the console's whole handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "metrics/service.hpp"
#include "support/console_app.hpp"

namespace vost::testing {
namespace {

// Each test builds its own temp directory and console, then attaches a metrics service that reads
// the console's store and database path, a "cas" candidate root and an "ev" event log inside that
// directory.
class MetricsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.file("cas").c_str(), 0700);
    service = std::make_unique<metrics::Service>(metrics::Sources{
        .Store = c.store.get(), .Database = c.pw.path, .CandidateRoot = dir.file("cas"), .EventLog = dir.file("ev")});
    // The service goes onto the app before serve(); a console whose Metrics is left unset answers
    // 503 on the health page, as the last test shows.
    c.app.Metrics = service.get();
    c.serve();
    // Registers the "operator" session used by the session-only refusal and by the health page.
    c.sign_up("operator", c.key, "Olive Operator");
  }

  // Mints a one-hour machine token under root-local with the given scopes and target grants;
  // ++made_ gives each token a distinct name (ci-1, ci-2, ...). A failed mint records a failure
  // and returns an empty token, so the request then carries "Bearer " alone.
  std::string token(std::vector<std::string> scopes, std::vector<std::string> grants = {}) {
    auto made = c.machines.CreateAuthorized("root-local", std::chrono::hours(1), "ci-" + std::to_string(++made_),
                                            std::move(scopes), std::move(grants));
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->Token : "";
  }

  // Runs the console's whole handler in process with a recorder instead of a socket; a named
  // session is sent as the __Host-vost_session cookie looked up in c.sessions.
  Response get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& session = "") {
    httpserver::Request req;
    httpserver::StringBody body;
    httpserver::MakeRequest(req, "GET", path, "", &body);
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    if (!session.empty()) req.headers.add("Cookie", "__Host-vost_session=" + c.sessions[session]);
    httpserver::Recorder w;
    c.handler(req, w);
    return Response{w.status(), w.sent(), w.body};
  }

  TempDir dir;
  ConsoleApp c;
  std::unique_ptr<metrics::Service> service;
  int made_ = 0;
};

TEST_F(MetricsRoutes, OnlyAMetricsCredentialWithoutBrowserTracesReadsMetrics) {
  c.inventory.hosts = {{"web-1", "Web", {}, {}}};
  c.inventory.targets = {{.id = "shop", .host_id = "web-1"}};
  const std::string metrics = "Bearer " + token({"metrics:read"});
  // This token has read scopes and a grant on shop but lacks metrics:read, so it must be refused
  // like no credential at all.
  const std::string reader = "Bearer " + token({"services:read", "operations:read"}, {"shop"});

  auto ok = get("/metrics", {{"Authorization", metrics}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(ok.body.find("\nvost_build_info{version=\""), std::string::npos);
  EXPECT_NE(ok.body.find("vost_http_requests_total"), std::string::npos);

  // Every refusal must also leak no vost_ series. A cookie next to the right bearer gives 401,
  // while an Origin header or a cross-site Sec-Fetch-Site gives 403.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string session;
    int status;
  } refused[] = {
      {"no credential", {}, "", 401},
      {"an operator's session alone", {}, "operator", 401},
      {"a credential without the scope", {{"Authorization", reader}}, "", 401},
      {"the right credential with a cookie", {{"Authorization", metrics}}, "operator", 401},
      {"the right credential from a page", {{"Authorization", metrics}, {"Origin", kOrigin}}, "", 403},
      {"the right credential with fetch metadata", {{"Authorization", metrics}, {"Sec-Fetch-Site", "cross-site"}}, "", 403},
  };
  for (const auto& r : refused) {
    auto got = get("/metrics", r.headers, r.session);
    EXPECT_EQ(got.status, r.status) << r.name;
    EXPECT_EQ(got.body.find("vost_"), std::string::npos) << r.name;
  }
  // The scope grants nothing else.
  EXPECT_EQ(get("/api/v1/targets", {{"Authorization", metrics}}).status, 401);
  EXPECT_EQ(get("/api/v1/targets/shop/operations", {{"Authorization", metrics}}).status, 401);
}

TEST_F(MetricsRoutes, HealthPageIsForSignedInOperatorsAndNeedsNoScript) {
  auto anonymous = get("/app/health/", {});
  // An anonymous visit is sent with 303 to the login page, carrying the page as next.
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.headers.get("Location"), "/login/?next=/app/health/");
  // The path without its trailing slash gives 301 even with a session.
  EXPECT_EQ(get("/app/health", {}, "operator").status, 301);

  auto page = get("/app/health/", {}, "operator");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<h1>Health</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/app/health/\" aria-current=\"page\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"health-executing-operations\""), std::string::npos);
  // The page must render without any script element or inline style attribute.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.body.find("style="), std::string::npos);
}

// Metrics is never set here, so a signed-in operator still gets 503.
TEST(MetricsRoutesWithout, AConsoleWithoutMetricsAnswers503) {
  ConsoleApp c;
  c.serve();
  c.sign_up("operator", c.key);
  auto page = c.call({"GET", "/app/health/", "", "", "operator", false, ""});
  EXPECT_EQ(page.status, 503);
}

}  // namespace
}  // namespace vost::testing
