// The staging forms through the console's routed handler, against the simulated registry
// behind the real TLS proxy.
#include <gtest/gtest.h>

#include <mutex>

#include "candidates/world.hpp"
#include "config/config.hpp"
#include "machineauth/machineauth.hpp"
#include "onboarding/onboarding.hpp"
#include "workers/workers.hpp"
#include "platform/errorlog.hpp"
#include "platform/http/recorder.hpp"
#include "server/app.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "web/auth/service.hpp"
#include "web/authwebauthn/service/service.hpp"
#include "web/websec/csrf.hpp"

namespace vost::server {
namespace {

using vost::testing::RegistrySite;
using vost::testing::StagingWorld;

constexpr const char* kOrigin = "https://console.test";
constexpr const char* kSession = "session-token-of-the-test-operator";

// What a request left behind: status, Location header, body, and whether the handler cleared the
// write deadline.
struct Answer {
  int status = 0;
  std::string location, body;
  bool deadline_cleared = false;
};

// A registry simulator behind the TLS proxy is shared by the suite, with one 1 MiB package,
// version 1.2.3, published once. digest_ is that package's digest.
class StageForms : public vost::testing::RegistryTest {
 protected:
  static void SetUpTestSuite() {
    if (Start()) digest_ = site_->publish("1.2.3", vost::testing::random_bytes_for(1 << 20, 3));
  }
  void SetUp() override {
    RegistryTest::SetUp();
    // When the registry could not start, RegistryTest::SetUp skips the test and nothing else is
    // built.
    if (IsSkipped()) return;
    world_.open(site_->base_url(), site_->token_file());
    revision_ = world_.revision("base");
    sessions_ = std::make_unique<auth::Service>(*world_.accounts, Random{}, Now{}, std::chrono::minutes(5));
    authwebauthn::ServiceConfig pc;
    pc.RPID = "console.test";
    pc.RPDisplayName = "Vost Console";
    pc.Origin = kOrigin;
    passkeys_ = authwebauthn::New(world_.accounts.get(), sessions_.get(), pc).value();
    config_.origin = kOrigin;
    app_.Config = &config_;
    app_.Auth = sessions_.get();
    app_.AuthStore = world_.accounts.get();
    app_.Passkeys = passkeys_.get();
    app_.Store = world_.store.get();
    app_.Inventory = &world_.inventory;
    app_.Candidates = &world_.stager;
    app_.Onboarding = &onboarding_;
    machines_.Store = world_.store.get();
    app_.Machines = &machines_;
    workers_.Store = world_.store.get();
    app_.Workers = &workers_;
    // Any request carrying the session cookie is the operator's.
    app_.Session = [](httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Handler& next) {
      if (req.headers.get("Cookie").find(kSession) != std::string_view::npos) {
        auth::Principal p;
        p.User.ID = "user-0001";
        AttachPrincipal(req, p);
      }
      next(req, w);
    };
    // The handler is built only after every App field is set.
    handler_ = app_.Handler().value();
    // The sink may be called while a request is handled, so lines are appended under mu_. TearDown
    // removes the sink so it cannot reach this fixture after the test.
    errorlog::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(line);
    });
  }
  void TearDown() override { errorlog::SetSink({}); }

  // Every post carries the session cookie, the console Origin and the form content type. Only the
  // path and body vary.
  Answer post(const std::string& path, const std::string& body) {
    httpserver::Request req;
    httpserver::StringBody holder;
    httpserver::MakeRequest(req, "POST", path, body, &holder);
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    req.headers.add("Cookie", std::string("__Host-vost_session=") + kSession);
    req.headers.add("Origin", kOrigin);
    httpserver::Recorder w;
    handler_(req, w);
    return {w.status(), std::string(w.header("Location")), w.body, w.deadline_cleared};
  }
  // The token is derived from the same session token the cookie carries, so it is valid for every
  // post.
  static std::string csrf() { return websec::CSRFToken(kSession, kCSRFPurpose).value(); }
  // Builds a form with all four declared fields. extra is appended verbatim, which is how cases
  // add undeclared or repeated fields.
  std::string package_form(const std::string& extra = "") const {
    return "csrf=" + csrf() + "&version=1.2.3&sha256=" + digest_ + "&configuration_sha256=" + revision_ + extra;
  }
  std::string logged() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : logged_) all += l + "\n";
    return all;
  }

  static inline std::string digest_;
  StagingWorld world_;
  std::string revision_;
  std::unique_ptr<auth::Service> sessions_;
  std::unique_ptr<authwebauthn::Service> passkeys_;
  onboarding::Service onboarding_;
  machineauth::Service machines_;
  workers::Service workers_;
  config::Config config_;
  App app_;
  httpserver::Handler handler_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

const std::string kPackagePath = "/app/targets/shop-staging/candidates/stage";

TEST_F(StageForms, PackageFormStagesOnce) {
  auto first = post(kPackagePath, package_form());
  EXPECT_EQ(first.status, 303) << first.body;
  EXPECT_EQ(first.location, "/app/targets/shop-staging/?message=Candidate+staged");
  EXPECT_TRUE(first.deadline_cleared) << "a long pull must not meet the write deadline";
  // The audit entry names the principal the Session hook attached.
  EXPECT_EQ(world_.audit_actions().front(), "candidate.pull user-0001 shop-staging");

  // The same form again finds the candidate already staged and says so in the redirect.
  auto second = post(kPackagePath, package_form());
  EXPECT_EQ(second.status, 303) << second.body;
  EXPECT_EQ(second.location, "/app/targets/shop-staging/?message=Candidate+already+staged");
}

TEST_F(StageForms, PackageFormRefusals) {
  struct Case {
    std::string path, body;
    int status;
    std::string message;  // the body, or the redirect's location
  } cases[] = {
      {kPackagePath, package_form("&note=hello"), 400, "candidate request contains undeclared fields"},
      {kPackagePath, package_form("&version=1.2.3"), 400, "candidate request contains undeclared fields"},
      {kPackagePath + "?note=x", package_form(), 400, "candidate request contains undeclared fields"},
      {kPackagePath, "version=1.2.3&sha256=" + digest_ + "&configuration_sha256=" + revision_, 403, "invalid request"},
      {kPackagePath, "csrf=wrong&version=1.2.3", 403, "invalid request"},
      {kPackagePath, package_form() + "&pad=" + std::string(512 * 1024, 'x'), 403, "invalid request"},
      {"/app/targets/nowhere/candidates/stage", package_form(), 404, "404 page not found"},
      // Refusals an operator corrects go back to the form, its values kept.
      {kPackagePath,
       "csrf=" + csrf() + "&version=1.2.3&sha256=" + digest_ + "&configuration_sha256=" + std::string(64, 'f'), 303,
       "/app/targets/shop-staging/?message=Candidate+not+staged%3A+choose+a+configuration+revision+of+"
       "this+target&version=1.2.3&sha256=" + digest_ + "&configuration_sha256=" + std::string(64, 'f')},
      {kPackagePath, "csrf=" + csrf() + "&version=1.2.3&sha256=" + std::string(64, 'A') +
                         "&configuration_sha256=" + revision_,
       303,
       "/app/targets/shop-staging/?message=Candidate+not+staged%3A+the+artifact+or+its+manifest+does+"
       "not+match+the+digest+given&version=1.2.3&sha256=" + std::string(64, 'A') +
           "&configuration_sha256=" + revision_},
  };
  for (const auto& tc : cases) {
    auto got = post(tc.path, tc.body);
    EXPECT_EQ(got.status, tc.status) << tc.body.substr(0, 120);
    // Redirects are compared by location; every other answer by its body, which ends in a newline.
    EXPECT_EQ(got.status == 303 ? got.location : got.body, tc.status == 303 ? tc.message : tc.message + "\n")
        << tc.body.substr(0, 120);
  }
  // Not one of the refused requests, including the corrected-by-operator ones, staged a candidate.
  EXPECT_TRUE(world_.store->CandidatesByTarget(StagingWorld::kTarget, 10)->empty());
}

TEST_F(StageForms, RegistryFaultIsLoggedAndRefused) {
  // The registry answers 401. The operator sees only that it is unavailable, while the log records
  // the status.
  site_->fault("unauthorized");
  auto got = post(kPackagePath, package_form());
  EXPECT_EQ(got.status, 303);
  // Only the prefix is fixed because the form values follow it in the location.
  EXPECT_TRUE(got.location.starts_with(
      "/app/targets/shop-staging/?message=Candidate+not+staged%3A+the+package+registry+is+unavailable&"))
      << got.location;
  EXPECT_NE(logged().find("pull manifest: package registry returned 401 Unauthorized"), std::string::npos) << logged();
  EXPECT_EQ(logged().find(RegistrySite::kToken), std::string::npos) << "the token never reaches the log";
}

TEST_F(StageForms, BuildForm) {
  auto build = world_.verified_build("form");
  // A bare "v" version makes this build ineligible for the target.
  auto ineligible = world_.verified_build("other", [](buildreceipt::Receipt& r) { r.Version = "v"; });
  const std::string form = "csrf=" + csrf() + "&configuration_sha256=" + revision_;
  // The job is named in the path, and the form carries only the token and the revision.
  auto path = [](const std::string& job) { return "/app/targets/shop-staging/builds/" + job + "/stage"; };

  auto first = post(path(build.job_id), form);
  EXPECT_EQ(first.status, 303) << first.body;
  EXPECT_EQ(first.location, "/app/targets/shop-staging/?message=Verified+build+staged");
  EXPECT_TRUE(first.deadline_cleared);
  auto again = post(path(build.job_id), form);
  EXPECT_EQ(again.location, "/app/targets/shop-staging/?message=Candidate+already+staged");

  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {path(build.job_id), form + "&version=1", 403, "invalid request"},
      {path(build.job_id), "configuration_sha256=" + revision_, 403, "invalid request"},
      {path("build-unknown"), form, 303,
       "/app/targets/shop-staging/?message=Build+not+staged%3A+the+build+was+not+found"},
      {path(ineligible.job_id), form, 303,
       "/app/targets/shop-staging/?message=Build+not+staged%3A+it+is+not+a+verified+build+of+this+"
       "target"},
      {path(build.job_id), "csrf=" + csrf() + "&configuration_sha256=" + std::string(64, 'f'), 303,
       "/app/targets/shop-staging/?message=Build+not+staged%3A+choose+a+configuration+revision+of+this+"
       "target"},
  };
  for (const auto& tc : cases) {
    auto got = post(tc.path, tc.body);
    EXPECT_EQ(got.status, tc.status) << tc.path << " " << tc.body;
    EXPECT_EQ(got.status == 303 ? got.location : got.body, tc.status == 303 ? tc.message : tc.message + "\n")
        << tc.path << " " << tc.body;
  }
}

}  // namespace
}  // namespace vost::server
