// The whole frame in process: observability, security, session slot, router, guards and
// probes behind the real HTTP server, driven by a raw client.
#include "server/app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "candidates/stager.hpp"
#include "onboarding/onboarding.hpp"
#include "config/config.hpp"
#include "httpobservability/httpobservability.hpp"
#include "machineauth/machineauth.hpp"
#include "http/raw_client.hpp"
#include "platform/http/server.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "server/context.hpp"
#include "server/guards.hpp"
#include "server/router.hpp"
#include "server/security.hpp"
#include "web/auth/service.hpp"
#include "store/store.hpp"
#include "web/authsqlite/store.hpp"
#include "web/authwebauthn/service/service.hpp"
#include "workers/workers.hpp"

namespace vost::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawResponse;

constexpr const char* kOrigin = "https://console.example";

// Test session layer: the cookie "s=ok" stands for a signed-in operator.
void fake_session(httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Handler& next) {
  // Exact comparison: any other Cookie header, including one holding several cookies, leaves the
  // request anonymous, and next runs either way.
  if (req.headers.get("Cookie") == "s=ok") {
    auth::Principal p;
    p.User.ID = "user-0001";
    // Only the user ID is set, and that is enough for requireSession and for the root redirect to
    // treat the request as signed in.
    AttachPrincipal(req, p);
  }
  next(req, w);
}

// Real SQLite-backed stores in a temporary directory are wired into App, and the routed handler is
// served on an ephemeral loopback port. Each test then talks to it over fresh raw connections.
// SetUp only wires the dependencies; start launches the server, and TearDown stops it before the
// stores close.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process ID so that test processes running at the same time
    // get separate databases. remove_all clears anything left from an earlier run with the same
    // ID.
    dir = std::filesystem::temp_directory_path() / ("vost-frame-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    // The auth store and the console store open the same console.db file as two separate handles.
    auto s = authsqlite::Open((dir / "console.db").string());
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    service = std::make_unique<auth::Service>(*store, Random{}, Now{}, 5min);
    // value() throws instead of failing through ASSERT when the console store cannot open.
    console = store::Open((dir / "console.db").string()).value();
    authwebauthn::ServiceConfig pc;
    pc.RPID = "console.example";
    pc.RPDisplayName = "Vost Console";
    pc.Origin = kOrigin;
    // The passkey service keeps raw pointers to store and service. It is declared after both, so
    // it is destroyed first.
    passkeys = authwebauthn::New(store.get(), service.get(), pc).value();
    config.origin = kOrigin;
    // App holds only raw pointers into the fixture, so every dependency lives exactly as long as
    // the test.
    app.Config = &config;
    app.Auth = service.get();
    app.AuthStore = store.get();
    app.Passkeys = passkeys.get();
    app.Store = console.get();
    stager.Store = console.get();
    // DependencyCheck shows that a stager without a store or a gate is refused just like a missing
    // stager.
    stager.Gate = std::make_shared<candidates::Gate>();
    app.Candidates = &stager;
    app.Onboarding = &onboarding;
    machines.Store = console.get();
    app.Machines = &machines;
    workers.Store = console.get();
    app.Workers = &workers;
    // The real session layer is replaced, so tests sign in simply by sending "Cookie: s=ok".
    app.Session = fake_session;
    // The /assets/console.css route serves this string verbatim as text/css.
    app.Stylesheet = "body{}";
  }
  // The server is shut down and its serve future drained before the stores close, so no handler
  // touches a closed store. serving is only valid once start has run, so DependencyCheck skips
  // this step.
  void TearDown() override {
    if (serving.valid()) {
      (void)server->shutdown(5s);
      (void)serving.get();
    }
    server.reset();
    if (console) console->Close();
    if (store) store->Close();
    std::filesystem::remove_all(dir);
  }

  // Every request goes through the observability wrapper, which appends one JSON line per logged
  // request to log. Port 0 lets the OS pick a free port, and serve runs on its own thread until
  // TearDown shuts it down.
  void start(httpserver::Handler routed) {
    auto h = httpobservability::Wrap(std::move(routed), &log);
    ASSERT_TRUE(h);
    server = std::make_unique<httpserver::Server>(*h);
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    serving = std::async(std::launch::async, [this] { return server->serve(); });
  }

  // Each call opens a new connection. head=true tells the client that a HEAD answer has headers
  // but no body, even though content-length is set.
  RawResponse call(const std::string& request, bool head = false) {
    RawClient c(server->address());
    EXPECT_TRUE(c.send(request));
    return c.read_response(head);
  }

  // These headers are expected on every routed answer, including 303, 403, 404 and 405 responses.
  // The request ID must be exactly 32 lowercase hex characters.
  static void expect_frame_headers(const RawResponse& r) {
    EXPECT_EQ(r.header("cache-control"), "no-store") << r.head;
    EXPECT_EQ(r.header("content-security-policy"), kContentSecurityPolicy) << r.head;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << r.head;
    auto id = r.header("x-request-id");
    EXPECT_EQ(id.size(), 32u) << r.head;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  // Each log line is parsed on its own; a line that is not JSON fails the test and is skipped.
  std::vector<boost::json::object> log_lines() {
    std::vector<boost::json::object> out;
    std::istringstream in(log.str());
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(v->as_object());
    }
    return out;
  }

  std::filesystem::path dir;
  std::unique_ptr<authsqlite::Store> store;
  std::unique_ptr<auth::Service> service;
  std::unique_ptr<store::Store> console;
  std::unique_ptr<authwebauthn::Service> passkeys;
  candidates::Stager stager;
  onboarding::Service onboarding;
  machineauth::Service machines;
  workers::Service workers;
  config::Config config;
  App app;
  std::ostringstream log;
  std::unique_ptr<httpserver::Server> server;
  // Holds serve's final Status; TearDown waits on it after shutdown.
  std::future<Status> serving;
};

// Each case removes one dependency, nested ones included, from an otherwise complete App, and
// Handler must refuse with the same fixed message.
TEST_F(Frame, DependencyCheck) {
  // Copies of the wired stager, each missing exactly one of its two parts.
  candidates::Stager no_store_stager = stager, no_gate_stager = stager;
  no_store_stager.Store = nullptr;
  no_gate_stager.Gate = nullptr;
  // Default-constructed services have no Store, which Handler also treats as incomplete.
  machineauth::Service storeless_machines;
  workers::Service storeless_workers;
  const std::vector<std::pair<std::string, std::function<void(App&)>>> missing = {
      {"account store", [](App& a) { a.AuthStore = nullptr; }},
      {"passkeys", [](App& a) { a.Passkeys = nullptr; }},
      {"console store", [](App& a) { a.Store = nullptr; }},
      {"stager", [](App& a) { a.Candidates = nullptr; }},
      {"stager's store", [&](App& a) { a.Candidates = &no_store_stager; }},
      {"staging gate", [&](App& a) { a.Candidates = &no_gate_stager; }},
      {"onboarding", [](App& a) { a.Onboarding = nullptr; }},
      {"machine credentials", [](App& a) { a.Machines = nullptr; }},
      {"machine credentials' store", [&](App& a) { a.Machines = &storeless_machines; }},
      {"workers", [](App& a) { a.Workers = nullptr; }},
      {"workers' store", [&](App& a) { a.Workers = &storeless_workers; }},
  };
  App empty;
  EXPECT_EQ(empty.Handler().error().message, "console server dependencies are incomplete");
  for (const auto& [name, drop] : missing) {
    // A copy per case means each failure comes from exactly one drop, while app itself stays
    // complete.
    App partial = app;
    drop(partial);
    auto routed = partial.Handler();
    ASSERT_FALSE(routed) << name;
    EXPECT_EQ(routed.error().message, "console server dependencies are incomplete") << name;
  }
  // The untouched app still builds a handler, which proves the failures above came from the drops
  // and not from the fixture.
  EXPECT_TRUE(app.Handler());
}

TEST_F(Frame, FixedRoutesAndRouterAnswers) {
  auto routed = app.Handler();
  ASSERT_TRUE(routed);
  start(*routed);
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string header, value;
  };
  // Here /launch-readyz answers 503 because this fixture leaves LaunchOperator and PasskeysReady
  // unset. POST without Origin is refused with 403, and so is the worker-lease POST that does
  // carry the Origin.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n", 200, "ok\n"},
      {"GET /readyz HTTP/1.1\r\nHost: h\r\n\r\n", 200, "ready\n"},
      {"GET /launch-readyz HTTP/1.1\r\nHost: h\r\n\r\n", 503, "passkey enrollment incomplete\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 303, "", "location", "/login/"},
      {"GET / HTTP/1.1\r\nHost: h\r\nCookie: s=ok\r\n\r\n", 303, "", "location", "/app/"},
      {"GET /nope HTTP/1.1\r\nHost: h\r\n\r\n", 404, "page not found\n"},
      {"POST /healthz HTTP/1.1\r\nHost: h\r\nOrigin: https://console.example\r\nContent-Length: 0\r\n\r\n", 405,
       "method not allowed\n", "allow", "GET, HEAD"},
      {"POST /api/operations/finish HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 403,
       "{\"error\":\"same-origin request required\"}\n"},
      {"POST /api/v1/workers/lease HTTP/1.1\r\nHost: h\r\nOrigin: https://console.example\r\nContent-Length: 0\r\n\r\n",
       403, "{\"error\":\"same-origin request required\"}\n"},
      {"GET /assets/console.css HTTP/1.1\r\nHost: h\r\n\r\n", 200, "body{}", "content-type", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto r = call(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header), c.value);
    }
    // Frame headers are checked on every case, so error answers must carry them too.
    expect_frame_headers(r);
  }
  auto head = call("HEAD /healthz HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  // HEAD reports GET's length: 3 bytes for "ok\n", with no body sent.
  EXPECT_EQ(head.header("content-length"), "3");

  // Bad host metadata stops before the security layer and the log.
  auto bad = call("GET /healthz HTTP/1.1\r\nHost: a,b\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid forwarding metadata\n");
  // An empty CSP header shows that the security layer never ran for this request.
  EXPECT_EQ(bad.header("content-security-policy"), "");

  auto lines = log_lines();
  // One line per case plus the HEAD request. The bad-host request is absent, which gives cases +
  // 1.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  EXPECT_EQ(lines[0].at("route").as_string(), "GET /healthz");
  EXPECT_EQ(lines[4].at("route").as_string(), "GET /{$}");  // with a session, still classified
  // /nope matches no pattern, so the router leaves the route unclassified.
  EXPECT_EQ(lines[5].at("route").as_string(), "unclassified");
  EXPECT_EQ(lines[5].at("status").as_int64(), 404);
  EXPECT_EQ(lines[7].at("status").as_int64(), 403);

  // Once the auth store is closed, readiness reports failure as a 200-free body "not ready".
  store->Close();
  EXPECT_EQ(call("GET /readyz HTTP/1.1\r\nHost: h\r\n\r\n").body, "not ready\n");
}

// A database stall (every connection waiting behind another writer's lock) makes "/readyz"
// answer "not ready" within its bound rather than hang.
TEST_F(Frame, ReadinessUnderDatabaseStall) {
  auto routed = app.Handler();
  ASSERT_TRUE(routed);
  start(*routed);
  // A separate one-connection pool on the same file takes an exclusive lock that every other
  // writer must wait behind.
  auto holder = sqlite::Pool::open((dir / "console.db").string(), 1).value();
  auto lock = holder->acquire().value();
  ASSERT_TRUE(lock->exec("BEGIN EXCLUSIVE"));
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      auto now = system_now();
      (void)store->CreateCeremony({crypto::sha256_bytes("stall-" + std::to_string(i)), "login", "", "", "{}",
                                   std::string(32, '\0'), now, now + 1min});
    });
  RawResponse r;
  auto until = std::chrono::steady_clock::now() + 4s;  // within the writers' busy time-out
  // Polling is needed because the writers may not have blocked yet. It stops at the first non-200
  // answer or at the deadline.
  do r = call("GET /readyz HTTP/1.1\r\nHost: h\r\n\r\n");
  while (r.status == 200 && std::chrono::steady_clock::now() < until);
  (void)lock->exec("COMMIT");
  for (auto& w : writers) w.join();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not ready\n");
  // Once the lock is gone, readiness recovers on the very next probe.
  EXPECT_EQ(call("GET /readyz HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
}

TEST_F(Frame, LaunchReadiness) {
  auth::User u;
  u.ID = "user-launch-0001";
  u.Username = "Operator";
  u.Email = "operator@example.com";
  u.DisplayName = "Operator";
  u.Status = "active";
  u.CreatedAt = u.UpdatedAt = system_now();
  authsqlite::EnrollmentToken t{crypto::sha256_bytes("token"), u.ID, u.CreatedAt, u.CreatedAt + 1h};
  auth::AuditEvent a;
  a.ID = "audit-launch-0001";
  a.Action = "auth.bootstrap";
  a.ResourceType = "user";
  a.ResourceID = u.ID;
  a.Summary = "bootstrap";
  a.CreatedAt = u.CreatedAt;
  // Creates the user with an enrollment token and an audit event, so that the launch operator can
  // be resolved from the store.
  ASSERT_TRUE(store->CreatePasskeyUser(u, t, a));

  std::string asked;
  bool enough = false;
  // The padded, upper-case name still resolves to the user named "Operator": the callback receives
  // u.ID.
  app.LaunchOperator = " OPERATOR ";
  // The callback records which user ID it was asked about and fails until enough is set.
  app.PasskeysReady = [&](std::string_view id) -> Status {
    asked = id;
    if (!enough) return fail("authwebauthn: at least two passkeys are required");
    return {};
  };
  auto routed = app.Handler();
  ASSERT_TRUE(routed);
  start(*routed);
  EXPECT_EQ(call("GET /launch-readyz HTTP/1.1\r\nHost: h\r\n\r\n").status, 503);
  EXPECT_EQ(asked, u.ID);
  enough = true;
  // The handler calls PasskeysReady on every request and does not cache the earlier failure, so
  // the result changes once enough is true.
  auto r = call("GET /launch-readyz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");
}

// Guards behind the same layers: a page redirects, an API answers 401 JSON, and bearer
// routes refuse cookies before looking at the credential.
TEST_F(Frame, Guards) {
  struct Worker {
    std::string id;
  };
  // Accepts only "Bearer good" and attaches worker "w1".
  WorkerAuthenticate<Worker> workers = [](const httpserver::Request&, std::string_view authz) -> Result<Worker> {
    if (authz == "Bearer good") return Worker{"w1"};
    return fail("worker authentication required");
  };
  std::string seen_scope;
  // Records the scope the guard asks for, and succeeds only for "Bearer good" with
  // "services:read".
  MachineAuthenticate<int> machines = [&](const httpserver::Request&, std::string_view authz,
                                          std::string_view scope) -> Result<int> {
    seen_scope = scope;
    if (authz == "Bearer good" && scope == "services:read") return 7;
    return fail("machine credential is unavailable");
  };
  auto router = std::make_shared<Router>();
  // Writes back whichever identity the guard attached, which shows what each guard passed to the
  // handler.
  auto ok = [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (auto* wk = req.value(workerContextKey<Worker>())) return (void)w.write("worker " + wk->id);
    if (auto* m = req.value(machineContextKey<int>())) return (void)w.write("machine " + std::to_string(*m));
    (void)w.write("operator");
  };
  ASSERT_TRUE(router->Handle("GET /app/hosts/", requireSession(ok)));
  ASSERT_TRUE(router->Handle("POST /api/operations/finish", requireSession(ok)));
  ASSERT_TRUE(router->Handle("POST /api/v1/workers/lease", requireWorker<Worker>(workers, ok)));
  ASSERT_TRUE(router->Handle("GET /api/v1/targets", requireMachine<int>(machines, "services:read", ok)));
  ASSERT_TRUE(router->Handle("POST /api/v1/candidates/stage", requireMachine<int>(machines, "candidates:stage", ok)));
  // The stack is built by hand: the security layer, then the fake session, then the router. start
  // still wraps it with observability.
  start(security(kOrigin, [router](httpserver::Request& req, httpserver::ResponseWriter& w) {
    fake_session(req, w, [router](httpserver::Request& r, httpserver::ResponseWriter& rw) { router->Serve(r, rw); });
  }));

  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string location = "";
  };
  const std::string origin = "Origin: https://console.example\r\n";
  // A worker bearer token that comes with any cookie is refused, even though the token is good. A
  // machine request carrying an unrelated cookie gets the guard's own message rather than the
  // callback's. The stage route fails because the callback accepts only "services:read".
  const Case cases[] = {
      {"GET /app/hosts/ HTTP/1.1\r\nHost: h\r\n\r\n", 303, "", "/login/?next=/app/hosts/"},
      {"GET /app/hosts/ HTTP/1.1\r\nHost: h\r\nCookie: s=ok\r\n\r\n", 200, "operator"},
      {"POST /api/operations/finish HTTP/1.1\r\nHost: h\r\n" + origin + "Content-Length: 0\r\n\r\n", 401,
       "{\"error\":\"authentication required\"}\n"},
      {"POST /api/v1/workers/lease HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\nContent-Length: 0\r\n\r\n", 200,
       "worker w1"},
      {"POST /api/v1/workers/lease HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\nCookie: s=ok\r\n"
       "Content-Length: 0\r\n\r\n",
       401, "{\"error\":\"worker authentication required\"}\n"},
      {"POST /api/v1/workers/lease HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 401,
       "{\"error\":\"worker authentication required\"}\n"},
      {"GET /api/v1/targets HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\n\r\n", 200, "machine 7"},
      {"GET /api/v1/targets HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\nCookie: x=1\r\n\r\n", 401,
       "{\"error\":\"machine authentication required\"}\n"},
      {"POST /api/v1/candidates/stage HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\nContent-Length: 0\r\n\r\n",
       401, "{\"error\":\"machine authentication required\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto r = call(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("location"), c.location);
    // Every 401 under /api/v1/ carries a Bearer challenge; the cookie API's 401 is not checked for
    // one.
    if (c.status == 401 && c.request.find("/api/v1/") != std::string::npos) {
      EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    }
    expect_frame_headers(r);
  }
  // The last machine request reached the callback with its route's scope, so the guard passes its
  // own scope through.
  EXPECT_EQ(seen_scope, "candidates:stage");
}

}  // namespace
}  // namespace vost::server
