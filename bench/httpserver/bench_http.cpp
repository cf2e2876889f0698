// GET /healthz through the whole stack (request metadata, access log to a file, security
// layer, router) against nginx answering a fixed "ok", both driven by wrk on loopback;
// then the server's resident memory with 2,000 idle keep-alive connections.
//
//   bench_http [seconds]          (wrk and nginx must be installed)
//   bench_http serve PORT         (the server alone, until SIGTERM)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "candidates/stager.hpp"
#include "machineauth/machineauth.hpp"
#include "metrics/registry.hpp"
#include "onboarding/onboarding.hpp"
#include "workers/workers.hpp"
#include "config/config.hpp"
#include "httpobservability/httpobservability.hpp"
#include "platform/http/server.hpp"
#include "server/app.hpp"
#include "store/store.hpp"
#include "web/auth/service.hpp"
#include "web/authsqlite/store.hpp"
#include "web/authwebauthn/service/service.hpp"

using namespace vost;
namespace fs = std::filesystem;

namespace {

using bench::free_port;

// Raises the soft open-file limit to the hard limit. It is called before the fork, so the server
// child gets the higher limit too, and it can hold the 2,000 idle connections that the parent
// opens. Failures of getrlimit and setrlimit are ignored.
void raise_fd_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Child process: the console's frame on port, access log into log_path. Returns on SIGTERM.
int serve(const fs::path& dir, int port) {
  // The auth store and the console store both open the same bench.db inside dir.
  auto store = authsqlite::Open((dir / "bench.db").string());
  if (!store) {
    std::cerr << store.error().message << "\n";
    return 1;
  }
  auth::Service service(**store, {}, {}, std::chrono::minutes(5));
  auto console = store::Open((dir / "bench.db").string());
  if (!console) {
    std::cerr << console.error().message << "\n";
    return 1;
  }
  authwebauthn::ServiceConfig pc;
  pc.RPID = "console.example";
  pc.RPDisplayName = "Vost Console";
  // The passkey origin and cfg.origin use the same value.
  pc.Origin = "https://console.example";
  auto passkeys = authwebauthn::New(store->get(), &service, pc);
  if (!passkeys) {
    std::cerr << passkeys.error().message << "\n";
    return 1;
  }
  config::Config cfg;
  cfg.origin = "https://console.example";
  server::App app;
  app.Config = &cfg;
  app.Auth = &service;
  app.AuthStore = store->get();
  app.Store = console->get();
  app.Passkeys = passkeys->get();
  // App keeps plain pointers to these locals, so they must outlive srv. They do, because serve
  // returns only after serve_until_sigterm.
  candidates::Stager stager{.Store = console->get(), .Gate = std::make_shared<candidates::Gate>()};
  app.Candidates = &stager;
  onboarding::Service onboarding;
  app.Onboarding = &onboarding;
  machineauth::Service machines{.Store = console->get()};
  app.Machines = &machines;
  workers::Service workers{.Store = console->get()};
  app.Workers = &workers;
  auto routed = app.Handler();
  if (!routed) {
    std::cerr << routed.error().message << "\n";
    return 1;
  }
  // The access log stream is passed by pointer into the wrapped handler, so it must live as long
  // as the server.
  std::ofstream log(dir / "access.log");
  // Requests are counted as the server counts them.
  metrics::Registry counters;
  // Each finished request is fed into the registry by route, method, status and duration.
  httpobservability::RecordObserver count = [&counters](const requestlog::Record& r) {
    counters.Request(r.Route, r.Method, r.Status, r.DurationMicros);
  };
  auto handler = httpobservability::Wrap(*routed, count, &log);
  if (!handler) return 1;
  // Parts of the stack alone (VOST_BENCH_PART=core|log|routes), to tell their costs apart.
  if (const char* part = std::getenv("VOST_BENCH_PART")) {
    // With VOST_BENCH_PART, "core" serves a bare "ok" with nothing around it, "log" wraps that
    // bare handler in the observability layer only, and "routes" serves the router without the log
    // wrapper. Any other value keeps the full stack.
    httpserver::Handler bare = [](httpserver::Request&, httpserver::ResponseWriter& w) { (void)w.write("ok\n"); };
    std::string p = part;
    if (p == "core") *handler = bare;
    if (p == "log") *handler = *httpobservability::Wrap(bare, count, &log);
    if (p == "routes") *handler = *routed;
  }
  httpserver::Server srv(*handler);
  if (auto st = srv.listen("127.0.0.1:" + std::to_string(port)); !st) {
    std::cerr << st.error().message << "\n";
    return 1;
  }
  // Blocks until the SIGTERM that finish in main sends, then returns so the child can exit.
  bench::serve_until_sigterm(srv, std::chrono::seconds(5));
  return 0;
}

// p99 keeps wrk's text, such as "1.23ms", for printing, and p99_ms holds the same value as a
// number for the ratio. Both stay empty or zero when wrk printed no 99% row.
struct WrkResult {
  double rps = 0;
  std::string p99;
  double p99_ms = 0;
};

// Converts a wrk duration to milliseconds: "850.00us" gives 0.85, "1.20ms" gives 1.2 and "2.00s"
// gives 2000. The plain "s" check must come last, because "us" and "ms" also end in "s". A value
// with no known suffix is returned unchanged.
double to_ms(const std::string& v) {
  double x = std::stod(v);
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

// Uses two threads and 64 connections for the given number of seconds. stderr is merged into the
// captured output. If popen fails, the output stays empty and rps stays 0.
WrkResult wrk(int port, int seconds) {
  std::string cmd = "wrk -t2 -c64 -d" + std::to_string(seconds) + "s --latency http://127.0.0.1:" +
                    std::to_string(port) + "/healthz 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  // Matches the 99% row of the --latency distribution table. Anchoring it after a newline keeps it
  // on a row start.
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+[a-z]+))"))) {
    r.p99 = m[1];
    r.p99_ms = to_ms(r.p99);
  }
  // A zero rate means the output could not be parsed, so the raw output is dumped for diagnosis.
  if (r.rps == 0) std::cerr << out;
  return r;
}

// Returns the VmRSS line in kB, or -1 if it is absent. substr(6) leaves text like " 12345 kB", and
// stol skips the leading spaces and stops at the unit.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

bool wait_port(int port) {
  // Makes up to 100 connect attempts 50 ms apart, about 5 s in all, and succeeds on the first one
  // the port accepts.
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Must run before the fork so that both processes get the raised limit.
  raise_fd_limit();
  // Each run gets its own directory, keyed by pid and readable by the owner only. It holds the
  // database, the logs and the nginx files.
  fs::path dir = fs::temp_directory_path() / ("vost-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  // "serve PORT" runs the server in the foreground without wrk or nginx.
  if (argc > 2 && std::string(argv[1]) == "serve") return serve(dir, std::atoi(argv[2]));  // for profiling
  // Defaults to 10 seconds. atoi turns a non-numeric argument into 0.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;

  int port = free_port();
  pid_t child = fork();
  // The child runs the server and leaves through _exit with serve's status. This skips the
  // exit-time stdio flushing and atexit handlers that belong to the parent.
  if (child == 0) _exit(serve(dir, port));

  int nginx_port = free_port();
  // nginx answers every path with a fixed "ok\n". Its pid file and logs go inside dir, so removing
  // the directory cleans them up.
  std::ofstream(dir / "nginx.conf") << "worker_processes auto;\npid " << (dir / "nginx.pid").string()
                                    << ";\nerror_log " << (dir / "nginx-error.log").string()
                                    << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log "
                                    << (dir / "nginx-access.log").string() << ";\n  server {\n    listen 127.0.0.1:"
                                    << nginx_port << ";\n    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
  std::string nginx = "nginx -c " + (dir / "nginx.conf").string() + " -p " + dir.string() + " -g 'daemon on;'";
  // If nginx fails to start or never opens its port, the comparison is skipped rather than failing
  // the run.
  bool nginx_up = std::system(nginx.c_str()) == 0 && wait_port(nginx_port);
  // Stops the server child and reaps it, asks nginx to quit if it was started, then pauses 500 ms
  // before deleting the directory that holds nginx's pid and logs.
  auto finish = [&](int status) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    if (nginx_up) (void)std::system(("nginx -c " + (dir / "nginx.conf").string() + " -p " + dir.string() + " -s quit").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
  };
  if (!wait_port(port)) {
    std::cerr << "bench: server did not start\n";
    return finish(1);
  }

  // The server is measured first and nginx afterwards, one after the other, for the same duration.
  auto ours = wrk(port, seconds);
  if (ours.rps == 0) {
    std::cerr << "bench: wrk measured nothing\n";
    return finish(1);
  }
  WrkResult theirs;
  if (nginx_up) theirs = wrk(nginx_port, seconds);
  std::printf("vost /healthz : %10.0f req/s  p99 %s\n", ours.rps, ours.p99.c_str());
  if (nginx_up) {
    std::printf("nginx         : %10.0f req/s  p99 %s\n", theirs.rps, theirs.p99.c_str());
    std::printf("throughput ratio %.2f (goal >= 0.80), p99 ratio %.2f (goal <= 2.00)\n", ours.rps / theirs.rps,
                theirs.p99_ms > 0 ? ours.p99_ms / theirs.p99_ms : 0.0);
  } else {
    std::printf("nginx unavailable: no ratio\n");
  }

  // Idle keep-alive connections: each sends one request and then stays open.
  long before = rss_kib(child);
  std::vector<int> conns;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
  // Stops at the first refused connect, so the count printed can be lower than 2,000.
  for (int i = 0; i < 2000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      break;
    }
    (void)!::write(fd, req.data(), req.size());
    conns.push_back(fd);
  }
  char buf[1024];
  // Reads one response on each connection so the server has handled its request. The connection
  // then sits idle in keep-alive when the memory is sampled.
  for (int fd : conns) (void)!::read(fd, buf, sizeof buf);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long with = rss_kib(child);
  std::printf("server RSS %.1f MiB before, %.1f MiB with %zu idle keep-alive connections (goal < 200 MiB)\n",
              before / 1024.0, with / 1024.0, conns.size());
  // All sockets are closed before the shutdown, so the server is not left holding them while it
  // stops.
  for (int fd : conns) ::close(fd);
  return finish(0);
}
