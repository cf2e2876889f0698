// An authenticated machine read (GET /api/v1/targets/{target}/operations: bearer check, the
// durable last-use touch and a store read, no SSH) against GET /healthz on the same server in
// the same run, both driven by wrk with 1 and then 4 connections. Every authentication writes,
// so the ratio shows what that write costs, and the count of refused answers shows whether
// concurrent touches ever fail a request.
//
//   bench_machine_api [seconds]          (wrk must be installed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "candidates/stager.hpp"
#include "config/config.hpp"
#include "httpobservability/httpobservability.hpp"
#include "inventory/inventory.hpp"
#include "machineauth/machineauth.hpp"
#include "onboarding/onboarding.hpp"
#include "platform/http/server.hpp"
#include "server/app.hpp"
#include "store/store.hpp"
#include "web/auth/service.hpp"
#include "web/authsqlite/store.hpp"
#include "web/authwebauthn/service/service.hpp"
#include "workers/workers.hpp"

using namespace vost;
namespace fs = std::filesystem;

namespace {

using bench::free_port;

struct WrkResult {
  double rps = 0;
  // Stays zero when wrk reports neither line.
  long refused = 0;  // non-2xx answers and socket errors
};

WrkResult wrk(const std::string& url, int connections, int seconds, const std::string& header) {
  // Uses min(connections, 2) threads, so a single connection gets a single thread, because wrk
  // needs at least as many connections as threads. The header is single-quoted for the shell, and
  // an empty header adds no -H.
  std::string cmd = "wrk -t" + std::to_string(std::min(connections, 2)) + " -c" + std::to_string(connections) +
                    " -d" + std::to_string(seconds) + "s " + (header.empty() ? "" : "-H '" + header + "' ") + url +
                    " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) r.refused += std::stol(m[1]);
  // Adds all four socket error counts together. For example, connect 0, read 2, write 0 and
  // timeout 1 add 3.
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
    r.refused += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  if (r.rps == 0) std::cerr << out;
  return r;
}

// Prints what failed and exits with status 1 on error. Otherwise it moves the value out.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().message << "\n";
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Defaults to 5 seconds per wrk run.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path dir = fs::temp_directory_path() / ("vost-bench-machine-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  // Both stores open this same file.
  const std::string db = (dir / "bench.db").string();

  auto accounts = must(authsqlite::Open(db), "account store");
  auth::Service sessions(*accounts, {}, {}, std::chrono::minutes(5));
  auto console = must(store::Open(db), "console store");
  authwebauthn::ServiceConfig pc;
  pc.RPID = "console.example";
  pc.RPDisplayName = "Vost Console";
  pc.Origin = "https://console.example";
  auto passkeys = must(authwebauthn::New(accounts.get(), &sessions, pc), "passkeys");

  // The target's host is never contacted: the route reads only the store.
  inventory::Inventory inv;
  // The same SSH entry fills both endpoints of host web-1.
  inventory::SSH ssh{"vost-observe@127.0.0.1", 22, "/k", "/i"};
  inv.hosts = {{"web-1", "Web", ssh, ssh}};
  inv.targets = {{.id = "web-dev", .host_id = "web-1", .service = "web", .environment = "development",
                  .activation_policy = "trusted_ci"}};
  machineauth::Service machines{.Store = console.get()};
  // The credential is limited to operations:read on web-dev, which is exactly what the measured
  // route needs. Its Token goes into the bearer header.
  auto made = must(machines.CreateAuthorized("bench", std::chrono::hours(1), "bench", {"operations:read"}, {"web-dev"}),
                   "credential");

  config::Config cfg;
  cfg.origin = "https://console.example";
  server::App app;
  app.Config = &cfg;
  app.Auth = &sessions;
  app.AuthStore = accounts.get();
  app.Store = console.get();
  app.Passkeys = passkeys.get();
  app.Inventory = &inv;
  app.Machines = &machines;
  candidates::Stager stager{.Store = console.get(), .Gate = std::make_shared<candidates::Gate>()};
  app.Candidates = &stager;
  onboarding::Service onboarding;
  app.Onboarding = &onboarding;
  workers::Service workers{.Store = console.get()};
  app.Workers = &workers;
  auto routed = must(app.Handler(), "handler");
  std::ofstream log(dir / "access.log");
  auto handler = must(httpobservability::Wrap(routed, &log), "access log");
  httpserver::Server srv(handler);
  const int port = free_port();
  if (auto st = srv.listen("127.0.0.1:" + std::to_string(port)); !st) {
    std::cerr << st.error().message << "\n";
    return 1;
  }
  // The server runs on its own thread while wrk drives it. shutdown further down is what lets this
  // thread's serve return before the join.
  std::thread serving([&] { (void)srv.serve(); });

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  int status = 0;
  // Each pass measures the machine route first and /healthz right after it, with the same number
  // of connections.
  for (int connections : {1, 4}) {
    auto machine = wrk(base + "/api/v1/targets/web-dev/operations", connections, seconds,
                       "Authorization: Bearer " + made.Token);
    auto health = wrk(base + "/healthz", connections, seconds, "");
    std::printf("%d connection%s: machine read %8.0f req/s, /healthz %8.0f req/s, ratio %.2f, refused %ld\n",
                connections, connections == 1 ? " " : "s", machine.rps, health.rps,
                health.rps > 0 ? machine.rps / health.rps : 0.0, machine.refused);
    // The run fails if either rate is zero or if any machine request was refused.
    if (machine.rps == 0 || health.rps == 0 || machine.refused != 0) status = 1;
  }
  // Reads the credential back after the runs. A LastUsedAt other than the zero Time means the
  // touch was written.
  auto used = console->MachineCredential(made.Credential.ID);
  std::printf("last use recorded: %s\n", used && used->Credential.LastUsedAt != Time{} ? "yes" : "no");

  (void)srv.shutdown(std::chrono::seconds(5));
  serving.join();
  // The stores are closed only after the server has stopped and its thread has joined, because the
  // handlers use them.
  console->Close();
  accounts->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
