// The real peers: promtool lints a scrape and unit-tests the shipped alert rules, and a real
// Prometheus server scrapes the console binary through nginx with a credentials file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/installation.hpp"
#include "eventstream/log.hpp"
#include "host/client.hpp"
#include "host/simulated_host.hpp"
#include "httpclient/tls_site.hpp"
#include "metrics/service.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "store/fixture.hpp"
#include "support/process.hpp"

namespace vost::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Fixed tool paths. Each test skips when the tool is not executable there.
const std::string kPromtool = "/usr/bin/promtool";
const std::string kPrometheus = "/usr/bin/prometheus";

bool installed(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// promtool reads what it checks from standard input only: through a file and a shell.
Exit promtool_check_metrics(const std::string& file) {
  // Under sh -c the first argument after the script becomes $0, so $0 is promtool and $1 is the
  // scrape file, redirected into standard input.
  return run("/bin/sh", {"-c", "exec \"$0\" check metrics < \"$1\"", kPromtool, file});
}

// The scrape covers request classes, one host, a finished operation, a deployment duration, the
// build queue and a worker. It also includes export families, because an export cursor is
// configured. An exit status of 0 with no output means promtool raised neither errors nor
// warnings.
TEST_F(StoreTest, PromtoolAcceptsAScrapeAfterAReleaseABuildAndAnExport) {
  if (!installed(kPromtool)) GTEST_SKIP() << "promtool is not installed (scripts/setup installs it)";
  Time now = system_now();
  ::mkdir(dir_.file("cas").c_str(), 0700);
  auto log = std::make_shared<eventstream::Log>(dir_.file("vost-events.jsonl"));
  metrics::Service service(metrics::Sources{.Store = store_.get(),
                                            .Database = path_,
                                            .CandidateRoot = dir_.file("cas"),
                                            .EventLog = log->path(),
                                            .ExportCursor = []() -> Result<std::int64_t> { return 0; },
                                            .ExportStalledAt = [] { return std::optional<std::int64_t>(); }});
  // A release (its operation and deployment event), a build, an exported event.
  auto op = operation("op-1", now - 1min, now + 1h);
  ASSERT_TRUE(store_->CreateOperation(op, audit("a1", now - 1min)));
  ASSERT_TRUE(store_->StartOperation("op-1", "operator-1", now - 1min, audit("a2", now - 1min)));
  ASSERT_TRUE(store_->FinishOperation("op-1", "succeeded", "", now, audit("a3", now)));
  auto sink = service.CountingSink(log);
  auto event = eventstream::New(eventstream::kDeploymentSchema, "deployment-op-1", "op-1", now,
                                eventstream::Deployment{"op-1", "target-a", "web", "activate", digest_of("a"), "", "",
                                                        "succeeded", "not_required", 1500});
  ASSERT_TRUE(event && sink->Append(*event));
  ASSERT_TRUE(store_->EnqueueBuild(build_job("job-1", now), audit("a4", now)));
  enroll(worker("w-1", {}, now), now);
  // One request each in the 2xx, 4xx and 5xx classes.
  for (int status : {200, 404, 503}) service.Counters().Request("GET /app/", "GET", status, 1200);
  service.Counters().Request("POST /api/operations/finish", "POST", 200, 80000);
  service.Hosts().Record("web-1", "target-a", true, now, 0.2);

  std::string text = service.Scrape();
  auto checked = promtool_check_metrics(dir_.write("scrape.txt", text));
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << "\n" << text;
  EXPECT_EQ(checked.out + checked.err, "");
}

// The rules file is first linted, then unit-tested from tests/metrics so that paths in
// rules-test.yml resolve from there. A pass must also print SUCCESS.
TEST(Promtool, ChecksAndTestsTheShippedAlertRules) {
  if (!installed(kPromtool)) GTEST_SKIP() << "promtool is not installed (scripts/setup installs it)";
  auto checked = run(kPromtool, {"check", "rules", VOST_SOURCE_DIR + "/packaging/prometheus/vost-console-rules.yml"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  auto tested = run("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" test rules rules-test.yml",
                                VOST_SOURCE_DIR + "/tests/metrics", kPromtool});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  EXPECT_NE(tested.out.find("SUCCESS"), std::string::npos) << tested.out;
}

// A console behind nginx serving a live simulated host and a stopped one, with a queued job;
// CI activates one release, and Prometheus scrapes with a metrics-only credential.
class PrometheusScrape : public ::testing::Test {
 protected:
  // SetUp skips unless it runs as root with Prometheus and simulated hosts available. It starts
  // two simulated hosts and an nginx TLS site that proxies /api/v1/ and exactly /metrics to the
  // console port. It rewrites the inventory to hold both hosts as trusted_ci development targets,
  // then creates two credential files.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the admin command runs as root only";
    if (!installed(kPrometheus)) GTEST_SKIP() << "prometheus is not installed (scripts/setup installs it)";
    if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    sim = SimulatedHost::Start({.targets = {{"web-dev", "api"}}}).value();
    auto gone = SimulatedHost::Start({.targets = {{"web-gone", "api"}}, .id = "sim-2"}).value();
    std::string why;
    site = TlsSite::start("    location /api/v1/ { proxy_pass http://127.0.0.1:" + std::to_string(inst.port) +
                              "; }\n    location = /metrics { proxy_pass http://127.0.0.1:" + std::to_string(inst.port) +
                              "; }\n",
                          why);
    if (!site) GTEST_SKIP() << why;

    auto ssh = [](const inventory::SSH& s) {
      return bj::object{{"target", s.target}, {"port", s.port}, {"known_hosts", s.known_hosts}, {"identity", s.identity}};
    };
    auto host = [&](const inventory::Host& h) {
      return bj::object{{"id", h.id}, {"name", h.id}, {"observe", ssh(h.observe)}, {"deploy", ssh(h.deploy)}};
    };
    auto target = [&](const std::string& id, const std::string& host_id) {
      return bj::object{{"id", id}, {"host_id", host_id}, {"service", "api"}, {"environment", "development"},
                        {"package_source_id", "shop"}, {"activation_policy", "trusted_ci"}, {"package", "api"},
                        {"artifact_pattern", "api-{version}.tgz"}, {"manifest_name", "m.json"},
                        {"configuration_policy", "api"}};
    };
    auto inv = bj::parse(files::read_bounded(inst.dir.file("inventory.json"), 1 << 20).value()).as_object();
    inv["hosts"] = bj::array{host(sim->host()), host(gone->host())};
    inv["targets"] = bj::array{target("web-dev", sim->host().id), target("web-gone", gone->host().id)};
    ::unlink(inst.dir.file("inventory.json").c_str());
    inst.dir.write("inventory.json", bj::serialize(inv));
    // The second host's details are already in the inventory, so stopping it now makes every
    // observation of web-gone fail.
    gone.reset();  // stopped: every observation of it fails

    ci = inst.secrets + "/ci.token";
    scraper = inst.secrets + "/metrics.token";
    // The CI credential may activate only web-dev, the trusted_ci development target it is
    // granted. The scraper's credential holds only metrics:read.
    auto made = run(kBinary, {"admin", "machine-credential", "create", "-config", inst.config, "-name", "ci", "-out", ci,
                              "-scope", "operations:activate_nonproduction", "-target", "web-dev"});
    ASSERT_EQ(made.status, 0) << made.err;
    made = run(kBinary, {"admin", "machine-credential", "create", "-config", inst.config, "-name", "prometheus", "-out",
                         scraper, "-scope", "metrics:read"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void TearDown() override {
    // Prometheus gets SIGTERM and is waited for before the console server is destroyed.
    if (prometheus) {
      prometheus->signal(SIGTERM);
      (void)prometheus->wait();
    }
    server.reset();
  }

  // A configuration staged on the host and recorded, a candidate of it, and a queued job.
  store::Candidate stage() {
    host::Client hosts;
    const std::string target = "web-dev";
    std::string document = "{\"schema_version\":1,\"target_id\":\"" + target +
                           "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"api\"},"
                           "\"build\":{},\"deployment\":{}},\"environment\":{},\"secret_references\":null}";
    // The digest covers the exact document text that is sent inside the staging payload.
    std::string digest = crypto::sha256_hex(document);
    EXPECT_TRUE(hosts.StageConfiguration({}, sshclient::deadline_in(1min), sim->host(), target,
                                         "{\"document\":" + document + ",\"configuration_sha256\":\"" + digest + "\"}"));
    std::string base = hosts.Observe({}, sim->host(), target).value().ActiveConfigurationDigest;
    std::string artifact = inst.dir.write(target + ".tgz", "release of " + target + "\n");
    auto s = store::Open(inst.dir.file("db/console.db")).value();
    Time now = system_now();
    EXPECT_TRUE(s->SaveConfigurationRevision({"rev-1", target, base, digest, "operator", "{}", "{}", "[]", now},
                                             audit("audit-rev", now, "configuration.stage")));
    store::Candidate c{"cand-1", target, sim->host().id, "api", "api", "1.0", target + ".tgz",
                       crypto::sha256_hex("release of " + target + "\n"), digest, artifact, "{}", false, now};
    EXPECT_TRUE(s->SaveCandidate(c, audit("audit-cand", now, "candidate.stage")));
    EXPECT_TRUE(s->EnqueueBuild(build_job("job-1", now), audit("audit-job", now)));
    s->Close();
    return c;
  }

  // The child gets an environment map that names VOST_CONSOLE_LISTEN with no value, and it is
  // polled for up to 600×50 ms = 30 s until the console port answers.
  void serve() {
    server = std::make_unique<Child>(kBinary, inst.server_args(), std::map<std::string, std::optional<std::string>>{
                                                                      {"VOST_CONSOLE_LISTEN", std::nullopt}});
    for (int i = 0; i < 600 && !port_answers(inst.port); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(port_answers(inst.port));
  }

  // Prometheus scrapes and evaluates the shipped rules every second, over HTTPS trusting the
  // site's CA, with the scraper token as its bearer credentials file. Each of up to three attempts
  // uses a fresh port and a fresh storage directory. An attempt whose port never answers is
  // terminated and cleared.
  void start_prometheus() {
    std::string config =
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "rule_files:\n  - " + VOST_SOURCE_DIR + "/packaging/prometheus/vost-console-rules.yml\n"
        "scrape_configs:\n  - job_name: vost-console\n    scheme: https\n    tls_config:\n      ca_file: " +
        site->ca_file() + "\n    authorization:\n      type: Bearer\n      credentials_file: " + scraper +
        "\n    static_configs:\n      - targets: ['localhost:" + std::to_string(site->port()) + "']\n";
    std::string file = inst.dir.write("prometheus.yml", config);
    for (int attempt = 0; attempt < 3 && !prometheus; ++attempt) {
      prometheus_port = free_loopback_port();
      prometheus = std::make_unique<Child>(
          kPrometheus, std::vector<std::string>{"--config.file=" + file,
                                                "--storage.tsdb.path=" + inst.dir.file("tsdb-" + std::to_string(attempt)),
                                                "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
      for (int i = 0; i < 600 && !port_answers(prometheus_port); ++i) std::this_thread::sleep_for(50ms);
      if (!port_answers(prometheus_port)) {
        prometheus->signal(SIGTERM);
        (void)prometheus->wait();
        prometheus.reset();
      }
    }
    ASSERT_TRUE(prometheus) << "prometheus did not start";
  }

  // The instant value of a query's single series, or what Prometheus answered instead.
  std::string query(const std::string& promql) {
    auto r = run("/usr/bin/curl", {"-sS", "-G", "--max-time", "5", "--data-urlencode", "query=" + promql,
                                   "http://127.0.0.1:" + std::to_string(prometheus_port) + "/api/v1/query"});
    boost::system::error_code ec;
    auto v = bj::parse(r.out, ec);
    if (ec || !v.is_object()) return "unreadable: " + r.out + r.err;
    const auto* result = v.as_object().if_contains("data");
    if (!result || !result->is_object() || !result->as_object().contains("result")) return "no data: " + r.out;
    const auto& series = result->as_object().at("result").as_array();
    if (series.size() != 1) return std::to_string(series.size()) + " series";
    // An instant-query value is a [timestamp, "value"] pair; the string at index 1 is returned.
    return std::string(series[0].as_object().at("value").as_array()[1].as_string());
  }

  // Polls the query until it reads want (Prometheus scrapes every second), for up to a minute.
  std::string await(const std::string& promql, const std::string& want) {
    std::string got;
    // It returns the last answer even on timeout, so a failing EXPECT shows what Prometheus
    // actually reported.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if ((got = query(promql)) == want) return got;
      std::this_thread::sleep_for(200ms);
    }
    return got;
  }

  Installation inst;
  std::unique_ptr<SimulatedHost> sim;
  std::unique_ptr<TlsSite> site;
  std::unique_ptr<Child> server, prometheus;
  std::string ci, scraper;
  int prometheus_port = 0;
};

// Staging comes before serve, so the server opens a database that already holds the candidate. The
// CI client activates through the proxy, trusting the site CA via SSL_CERT_FILE. Prometheus must
// then see the scrape up, the succeeded activation, the queued job, web-gone down, web-dev up, and
// exactly one 2xx request on the activation route.
TEST_F(PrometheusScrape, SeesAnActivationADownHostAndTheQueueThroughTheProxy) {
  auto candidate = stage();
  serve();
  auto activated = run(kBinary, {"client", "activate-nonproduction", "-target", "web-dev", "-candidate", candidate.ID,
                                 "-operation-nonce", "ci-pipeline-000001", "-origin", site->origin(),
                                 "-credential-file", ci},
                       {{"SSL_CERT_FILE", site->ca_file()}, {"SSL_CERT_DIR", std::nullopt}});
  ASSERT_EQ(activated.status, 0) << activated.err;
  ASSERT_NE(activated.out.find("\"status\":\"succeeded\""), std::string::npos) << activated.out;

  start_prometheus();
  // up=1 shows Prometheus reached /metrics through nginx with the metrics-only token.
  EXPECT_EQ(await("up{job=\"vost-console\"}", "1"), "1");
  EXPECT_EQ(await("vost_operations_total{action=\"activate\",outcome=\"succeeded\"}", "1"), "1");
  EXPECT_EQ(await("vost_build_jobs{status=\"queued\"}", "1"), "1");
  EXPECT_EQ(await("vost_up{target=\"web-gone\"}", "0"), "0");
  EXPECT_EQ(await("vost_up{target=\"web-dev\"}", "1"), "1");
  EXPECT_EQ(await("sum(vost_http_requests_total{route=\"/api/v1/targets/{target}/activate\",code=\"2xx\"})", "1"), "1");
}

}  // namespace
}  // namespace vost::testing
