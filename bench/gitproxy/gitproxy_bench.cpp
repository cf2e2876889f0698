// A clone through the leased Git proxy (git -> the console's handler on loopback -> HTTPS to
// the simulated forge behind nginx) against a clone of the same repository straight from the
// forge over the same TLS proxy, in the same run (best of each over the rounds, alternating):
// the time ratio direct/proxied (goal >= 0.8) and the growth of this process's peak RSS, which
// hosts the proxy, over the proxied clones (goal < 32 MiB: the pack streams through). Then the
// same with the forge slowed to about 20 MB/s (-rate), as a real forge serves a large
// repository: the proxy must keep pace with it (goal >= 0.9) whatever the transfer's length.
//
//   bench_gitproxy [-size-mib 100] [-rounds 3] [-rate 20000000]   (nginx, openssl and git must be installed)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "forge/service.hpp"
#include "platform/encoding.hpp"
#include "platform/flags.hpp"
#include "platform/http/server.hpp"
#include "server/worker_git.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/paths.hpp"

using namespace vost;
using SteadyClock = std::chrono::steady_clock;

namespace {

using bench::die;
using bench::seconds_since;
using bench::status_kib;

const std::string kLease = "vlt1_" + std::string(43, 'L');

// One clone into a fresh folder with the given Basic credentials in an extra header.
double clone_seconds(const std::string& url, const std::string& user, const std::string& password,
                     const std::string& ca, const std::string& into) {
  std::filesystem::remove_all(into);
  auto start = SteadyClock::now();
  auto r = vost::testing::run("/usr/bin/git", {"clone", "--quiet", "--bare", url, into},
                              {{"HOME", "/nonexistent"},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_TERMINAL_PROMPT", "0"},
                               {"GIT_SSL_CAINFO", ca},
                               {"GIT_CONFIG_COUNT", "2"},
                               {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                               {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + encoding::base64(user + ":" + password)},
                               {"GIT_CONFIG_KEY_1", "protocol.version"},
                               {"GIT_CONFIG_VALUE_1", "2"}});
  double s = seconds_since(start);
  if (r.status != 0) die("git clone " + url + " failed: " + r.err);
  std::filesystem::remove_all(into);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  flags::FlagSet fs("bench_gitproxy");
  std::int64_t size_mib = 100, rounds = 3, rate = 20'000'000;
  fs.integer("size-mib", &size_mib, 100, "incompressible bytes in the repository, in MiB");
  fs.integer("rounds", &rounds, 3, "clones each way");
  fs.integer("rate", &rate, 20'000'000, "bytes a second of the slowed forge");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.parse(args, std::cerr)) return 2;
  if (size_mib < 1 || size_mib > 400 || rounds < 1 || rate < 1 << 20)
    die("-size-mib must lie in 1..400, -rounds be positive and -rate at least 1 MiB a second");

  // The simulated forge and its TLS proxy, started as the local installation starts them and
  // stopped on every way out.
  vost::testing::TempDir dir;
  const std::string tools = VOST_SOURCE_DIR + "/tools/forge-sim";
  const int port = bench::free_port();
  static std::string stop_dir;
  stop_dir = dir.path();
  static const auto stop_forge = [] {
    if (!stop_dir.empty()) (void)vost::testing::run("/bin/bash", {VOST_SOURCE_DIR + "/tools/forge-sim/stop", "-dir", stop_dir});
    stop_dir.clear();
  };
  std::atexit([] { stop_forge(); });
  auto started = vost::testing::run("/bin/bash", {tools + "/start", "-dir", dir.path(), "-port", std::to_string(port),
                                                  "-sim", VOST_BINARY_DIR + "/tools/forge-sim/vost-forge-sim"});
  if (started.status != 0) die("forge-sim start: " + started.err);
  const std::string ca = dir.file("tls/ca.crt");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // The repository: one commit holding an incompressible file, so the pack is about its size.
  const std::string src = dir.file("bench-src");
  std::filesystem::create_directories(src);
  (void)bench::make_random_file(src + "/payload.bin", size_mib << 20, 0644);
  auto made = vost::testing::run("/bin/bash", {tools + "/new-repo", "-dir", dir.path(), "-owner", "demo", "-repo",
                                               "shop", "-from", src});
  if (made.status != 0) die("new-repo: " + made.err);
  std::filesystem::remove_all(src);

  const std::string base_url = "https://forge.localhost:" + std::to_string(port);
  inventory::Inventory inv;
  inventory::PackageSource source;
  source.id = "shop";
  source.base_url = base_url;
  source.token_file = "/unused";
  source.forge_token_file = dir.file("token");
  source.owner = "demo";
  source.repository = "shop";
  inv.package_sources = {source};
  forge::Service forge({.Inventory = &inv});
  server::LeaseCheck lease = [](std::string_view, std::string_view token) -> Result<store::BuildJob> {
    if (token != kLease) return fail("build lease is not valid", ErrorKind::forbidden);
    store::BuildJob job;
    job.IdempotencyKey = "shop:bench";
    job.Repository = "demo/shop";
    return job;
  };
  httpserver::Server server([&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    std::string_view rest = std::string_view(req.path).substr(std::string_view("/api/v1/workers/attempts/").size());
    auto slash = rest.find('/');
    req.path_values = {{"attempt", std::string(rest.substr(0, slash))},
                       {"endpoint", std::string(rest.substr(slash + std::string_view("/git/").size()))}};
    server::leasedGit(&forge, lease, req, w);
  });
  if (auto st = server.listen("127.0.0.1:0"); !st) die("listen: " + st.error().message);
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });

  const std::string proxied = "http://" + server.address() + "/api/v1/workers/attempts/attempt-bench/git";
  const std::string direct = base_url + "/demo/shop.git";
  const std::string into = dir.file("bench-clone");
  std::string token = vost::testing::run("/bin/cat", {dir.file("token")}).out;
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  // Warm the forge's pack files, the TLS session and the proxy's client before measuring.
  (void)clone_seconds(direct, "demo", token, ca, into);
  (void)clone_seconds(proxied, "vost-lease", kLease, ca, into);
  const long rss_before = status_kib("VmHWM");
  double best_direct = 1e9, best_proxied = 1e9;
  for (std::int64_t r = 0; r < rounds; ++r) {
    best_direct = std::min(best_direct, clone_seconds(direct, "demo", token, ca, into));
    best_proxied = std::min(best_proxied, clone_seconds(proxied, "vost-lease", kLease, ca, into));
  }
  // The forge slowed, as the simulator's fault switch does it.
  auto slowed = vost::testing::run(VOST_BINARY_DIR + "/tools/forge-sim/vost-forge-sim",
                                   {"-state", dir.file("state"), "fault", "rate", std::to_string(rate)});
  if (slowed.status != 0) die("forge-sim fault: " + slowed.err);
  double slow_direct = 1e9, slow_proxied = 1e9;
  for (std::int64_t r = 0; r < rounds; ++r) {
    slow_direct = std::min(slow_direct, clone_seconds(direct, "demo", token, ca, into));
    slow_proxied = std::min(slow_proxied, clone_seconds(proxied, "vost-lease", kLease, ca, into));
  }
  const long growth_kib = status_kib("VmHWM") - rss_before;
  (void)server.shutdown(std::chrono::seconds(5));
  (void)serving.get();
  stop_forge();  // while its folder is still there

  const double mib = static_cast<double>(size_mib);
  const double ratio = best_direct / best_proxied;
  const double growth_mib = static_cast<double>(growth_kib) / 1024.0;
  std::printf("bench_gitproxy: clone of a %lld MiB repository, best of %lld\n", static_cast<long long>(size_mib),
              static_cast<long long>(rounds));
  std::printf("git clone from the forge directly   : %8.2f s (%6.1f MiB/s)\n", best_direct, mib / best_direct);
  std::printf("git clone through the leased proxy : %8.2f s (%6.1f MiB/s)\n", best_proxied, mib / best_proxied);
  bench::print_goals(ratio, 0.8, growth_mib, 32);
  const double slow_ratio = slow_direct / slow_proxied;
  std::printf("forge slowed to %.1f MB/s: direct %.2f s, through the proxy %.2f s\n", static_cast<double>(rate) / 1e6,
              slow_direct, slow_proxied);
  std::printf("slowed throughput ratio %.2f (goal >= 0.90): %s\n", slow_ratio, bench::verdict(slow_ratio >= 0.9));
  return 0;
}
