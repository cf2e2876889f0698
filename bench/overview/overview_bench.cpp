// The live status stream under load. Simulated targets behind private sshd (root needed); the
// server runs in a child process with the overview routes behind the session guard. Two
// phases of equal length, each probing GET /healthz at a steady rate: first without streams,
// then with many open event streams, then without again. Reports the server's RSS, CPU and threads, the machine's
// CPU, the /healthz latency percentiles and the p99 ratio (goal: at most 2x).
//
//   bench_overview [-duration 60] [-streams 100] [-targets 8] [-hosts 2] [-interval-ms 10000]
//                  [-rate 100]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "host/simulated_host.hpp"
#include "http/raw_client.hpp"
#include "platform/http/server.hpp"
#include "platform/flags.hpp"
#include "server/context.hpp"
#include "server/guards.hpp"
#include "server/overview.hpp"
#include "server/probes.hpp"
#include "server/router.hpp"
#include "store/store.hpp"
#include "web/authsqlite/store.hpp"

using namespace vost;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// Flag values, all checked in main. host_nice is applied to each simulated sshd, and show prints
// the first event's data.
struct Settings {
  std::int64_t duration = 60;
  std::int64_t streams = 100;
  std::int64_t targets = 8;
  std::int64_t hosts = 2;
  std::int64_t interval_ms = 10000;
  std::int64_t rate = 100;
  std::int64_t host_nice = 19;
  bool show = false;
};

// The simulated hosts, stopped by the parent process on every way out.
std::vector<std::unique_ptr<testing::SimulatedHost>>* g_hosts = nullptr;
// Lets die tell the parent apart from the forked server child. The child inherits g_hosts but has
// another pid, so it never stops hosts that the parent owns.
pid_t g_parent = 0;

// Only the parent clears the hosts before exiting. Clearing destroys each SimulatedHost, which
// stops it.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_overview: " << what << "\n";
  if (g_hosts && ::getpid() == g_parent) g_hosts->clear();
  std::exit(1);
}

// Renames the hosts sim-1 … sim-N and assigns target i to host i % N. This is the same spread main
// used when it started the hosts. With 8 targets on 2 hosts, bench-t1 goes to sim-1 and bench-t2
// to sim-2. The environment cycles on its own: development, staging, production, development, and
// so on. hosts must not be empty, because of the modulo; main ensures at least one.
inventory::Inventory build_inventory(const std::vector<std::unique_ptr<testing::SimulatedHost>>& hosts,
                                     const std::vector<std::pair<std::string, std::string>>& targets) {
  static const char* environments[] = {"development", "staging", "production"};
  inventory::Inventory inv;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    inventory::Host h = hosts[i]->host();  // every simulated host calls itself sim-1
    h.id = "sim-" + std::to_string(i + 1);
    h.name = "Simulated host " + std::to_string(i + 1);
    inv.hosts.push_back(std::move(h));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    inventory::Target t;
    t.id = targets[i].first;
    t.service = targets[i].second;
    t.host_id = inv.hosts[i % hosts.size()].id;
    t.environment = environments[i % 3];
    t.activation_policy = "human_passkey";
    inv.targets.push_back(std::move(t));
  }
  return inv;
}

// Child process: the overview routes on an ephemeral port, written to port_fd. Returns on SIGTERM.
int serve(const Settings& settings, const inventory::Inventory& inv, const fs::path& dir, int port_fd) {
  // Both stores open the same file in the child, created inside the parent's temporary directory.
  const std::string db = (dir / "console.db").string();
  auto accounts = authsqlite::Open(db);
  if (!accounts) die("account store: " + accounts.error().message);
  auto store = store::Open(db);
  if (!store) die("console store: " + store.error().message);

  host::Client client;  // default SSH runner, as the server wires it
  // Interval is the stream pass interval from -interval-ms.
  server::OverviewSources sources{.Inventory = &inv,
                                  .Store = store->get(),
                                  .Observer = std::make_shared<targets::ClientObserver>(client),
                                  .Interval = std::chrono::milliseconds(settings.interval_ms)};
  server::Router router;
  (void)router.Handle("GET /healthz", server::health);
  (void)router.Handle("GET /api/events", server::requireSession(server::statusEvents(sources)));
  // Every request passes through this handler, which attaches a principal before routing, so
  // requireSession admits it.
  httpserver::Server srv([&router](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Stands in for the session layer: every request is a signed-in operator, each stream
    // another one (an operator may hold only a few streams), named by its cookie.
    auth::Principal p;
    // Streams send the cookie "bench=i", so each stream gets its own user id, while the /healthz
    // probes send no cookie.
    p.User.ID = "bench-operator-" + std::string(req.headers.get("Cookie"));
    server::AttachPrincipal(req, std::move(p));
    router.Serve(req, w);
  });
  // Port 0 lets the kernel choose a free port; srv.address() then reports the one actually bound.
  if (auto st = srv.listen("127.0.0.1:0"); !st) die(st.error().message);
  // The trailing newline ends the message, because the parent reads the pipe up to the first
  // newline.
  std::string address = srv.address() + "\n";
  (void)!::write(port_fd, address.data(), address.size());
  ::close(port_fd);

  bench::serve_until_sigterm(srv, 20s);
  return 0;
}

struct ProcSample {
  long rss_kib = 0;
  long threads = 0;
  long cpu_ticks = 0;  // user + system
};

// Reads VmRSS, in kB, and Threads from status. stol skips the leading whitespace and stops before
// " kB". CPU time comes from stat.
ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name sits in parentheses and may itself contain spaces or ')', so the search is
  // for the last ')'. Counting starts at 3, the state field just after ") "; fields 14 and 15 are
  // utime and stime.
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  // In clock ticks; measure divides by _SC_CLK_TCK to get seconds.
  s.cpu_ticks = utime + stime;
  return s;
}

// Open sockets of the process: its listener and the connections it has not closed.
long sockets(pid_t pid) {
  // An fd whose link target starts with "socket:" counts. If the fd directory cannot be read, the
  // loop never runs and the result is 0.
  long n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Busy and total jiffies of the whole machine.
std::pair<long long, long long> machine_ticks() {
  // The first line of /proc/stat is "cpu" followed by per-state jiffies. Indices 3 and 4, idle and
  // iowait, count as not busy, and at most ten values are summed.
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  long long v, total = 0, idle = 0;
  for (int i = 0; i < 10 && in >> v; ++i) {
    total += v;
    if (i == 3 || i == 4) idle += v;
  }
  return {total - idle, total};
}

// The results of one phase. rss_max and threads_max are written by measure's sampler thread.
struct Phase {
  std::vector<double> latencies_ms;
  int failures = 0;
  long rss_start = 0, rss_max = 0, threads_max = 0;
  double cpu_percent = 0;      // of one core
  double machine_percent = 0;  // of all cores
  long long events = 0;
  long long unavailable = 0;  // rows whose host could not be observed
};

// Takes the vector by value, so sorting leaves the caller's order alone. Rounds to the nearest
// rank: 100 values at p = 0.99 give 0.99 × 99 + 0.5 = 98.51, so index 98. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The open event streams: one thread reads them all and counts "status" events.
class Streams {
 public:
  // Every stream gets its own connection and its own cookie, bench=i. The tail and counter vectors
  // are sized before the reader starts, so the reader never sees them resized.
  Streams(const std::string& address, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<testing::RawClient>(address, 30);
      if (!c->send("GET /api/events HTTP/1.1\r\nHost: console.test\r\nCookie: bench=" + std::to_string(i) +
                   "\r\n\r\n"))
        die("stream request failed");
      clients_.push_back(std::move(c));
    }
    tails_.resize(clients_.size());
    per_stream_.assign(clients_.size(), 0);
    reader_ = std::thread([this] { read_all(); });
  }
  // The poll timeout of 100 ms bounds how long the join waits after stop_ is set. The clients
  // outlive the join, because members are destroyed only after this body.
  ~Streams() {
    stop_ = true;
    reader_.join();
  }
  long long events() const { return events_.load(); }
  long long unavailable() const { return unavailable_.load(); }
  std::string first_data() const {
    std::lock_guard lock(mu_);
    return first_data_;
  }
  // True once every stream has counted at least one status event; with zero streams it is true at
  // once.
  bool all_started() const {
    std::lock_guard lock(mu_);
    return std::all_of(per_stream_.begin(), per_stream_.end(), [](long long e) { return e > 0; });
  }

 private:
  void read_all() {
    std::vector<pollfd> fds;
    for (auto& c : clients_) fds.push_back({c->fd(), POLLIN, 0});
    char buf[65536];
    while (!stop_) {
      // The timeout lets the loop recheck stop_; a timeout or an error simply polls again.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          // poll ignores negative fds. -fd - 1 makes even fd 0 negative, so a closed or failed
          // stream is dropped for good.
          fds[i].fd = -fds[i].fd - 1;  // ignore from now on
          continue;
        }
        // Each event is one chunk, so its lines arrive whole between the chunk-size lines.
        auto& tail = tails_[i];
        // tail keeps any partial last line between recv calls; only complete lines are scanned.
        tail.append(buf, static_cast<std::size_t>(n));
        long long found = 0;
        std::size_t start = 0;
        for (auto eol = tail.find('\n'); eol != std::string::npos; eol = tail.find('\n', start)) {
          std::string_view line(tail.data() + start, eol - start);
          if (line.starts_with("event: status")) ++found;
          if (line.starts_with("data: ")) {
            std::lock_guard lock(mu_);
            if (first_data_.empty()) first_data_ = line.substr(6);
          }
          // Counts every occurrence in the line, so one data line with several unavailable rows
          // adds one for each.
          for (auto at = line.find("\"disposition\":\"unavailable\""); at != std::string_view::npos;
               at = line.find("\"disposition\":\"unavailable\"", at + 1))
            ++unavailable_;
          start = eol + 1;
        }
        // Drops the scanned lines and keeps only the unfinished remainder.
        tail.erase(0, start);
        events_ += found;
        std::lock_guard lock(mu_);
        // per_stream_ is guarded by mu_ because all_started reads it from the main thread; events_
        // is atomic instead.
        per_stream_[i] += found;
      }
    }
  }

  std::vector<std::unique_ptr<testing::RawClient>> clients_;
  std::vector<std::string> tails_;
  std::vector<long long> per_stream_;
  mutable std::mutex mu_;
  std::atomic<long long> events_{0};
  std::atomic<long long> unavailable_{0};
  std::string first_data_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Probes /healthz at a fixed rate for the phase duration while a sampler tracks the server's peak
// RSS and threads. CPU, machine load and stream counts are taken as deltas between the start and
// the end.
Phase measure(const Settings& settings, const std::string& address, pid_t server, const Streams* streams) {
  Phase phase;
  auto [busy0, total0] = machine_ticks();
  const ProcSample start = sample(server);
  phase.rss_start = phase.rss_max = start.rss_kib;
  phase.threads_max = start.threads;
  // Counter baselines, so a phase reports only the events that arrived during it.
  const long long events0 = streams ? streams->events() : 0;
  const long long unavailable0 = streams ? streams->unavailable() : 0;

  std::atomic<bool> done{false};
  // Samples every 250 ms. The probing thread reads rss_max and threads_max only after the join
  // below.
  std::thread sampler([&] {
    while (!done) {
      auto s = sample(server);
      phase.rss_max = std::max(phase.rss_max, s.rss_kib);
      phase.threads_max = std::max(phase.threads_max, s.threads);
      std::this_thread::sleep_for(250ms);
    }
  });

  // One connection is reused for every probe and replaced only after a failure.
  auto probe = std::make_unique<testing::RawClient>(address, 30);
  const auto t0 = Steady::now();
  const auto end = t0 + std::chrono::seconds(settings.duration);
  // For example, a rate of 100 gives a gap of 10 ms. Non-positive rates are treated as 1.
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / std::max<std::int64_t>(settings.rate, 1));
  auto next = t0;
  // Send times follow a fixed schedule: next advances by gap no matter how long a probe took, and
  // sleep_until a past time returns at once. A slow probe is therefore followed by immediate ones
  // instead of shifting the schedule.
  while (next < end) {
    std::this_thread::sleep_until(next);
    next += gap;
    const auto sent = Steady::now();
    bool ok = probe->send("GET /healthz HTTP/1.1\r\nHost: console.test\r\n\r\n");
    auto r = ok ? probe->read_response() : testing::RawResponse{};
    // A failed or non-200 probe is counted, left out of the latencies, and followed by a new
    // connection.
    if (r.status != 200) {
      ++phase.failures;
      probe = std::make_unique<testing::RawClient>(address, 30);
      continue;
    }
    phase.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
  }
  // Elapsed time as actually measured, which can exceed the nominal duration if the last probe ran
  // late.
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  done = true;
  sampler.join();

  const ProcSample stop = sample(server);
  auto [busy1, total1] = machine_ticks();
  // For example, 150 ticks at 100 ticks per second over 60 s gives 2.5% of one core.
  phase.cpu_percent = 100.0 * static_cast<double>(stop.cpu_ticks - start.cpu_ticks) /
                      static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  // Guards against a zero jiffy delta, which would divide by zero.
  phase.machine_percent =
      total1 > total0 ? 100.0 * static_cast<double>(busy1 - busy0) / static_cast<double>(total1 - total0) : 0;
  phase.events = streams ? streams->events() - events0 : 0;
  phase.unavailable = streams ? streams->unavailable() - unavailable0 : 0;
  return phase;
}

void report(const char* name, const Phase& p) {
  std::printf("%-16s healthz n=%zu fail=%d p50=%.3f ms p90=%.3f ms p99=%.3f ms max=%.3f ms | server RSS %ld->%ld KiB, "
              "threads<=%ld, CPU %.1f%% of a core | machine CPU %.1f%% | events %lld, unavailable rows %lld\n",
              name, p.latencies_ms.size(), p.failures, percentile(p.latencies_ms, 0.50),
              percentile(p.latencies_ms, 0.90), percentile(p.latencies_ms, 0.99),
              p.latencies_ms.empty() ? 0.0 : *std::max_element(p.latencies_ms.begin(), p.latencies_ms.end()),
              p.rss_start, p.rss_max, p.threads_max, p.cpu_percent, p.machine_percent, p.events, p.unavailable);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  flags::FlagSet fs_flags("bench_overview");
  fs_flags.integer("duration", &s.duration, 60, "seconds per phase");
  fs_flags.integer("streams", &s.streams, 100, "open event streams in the second phase");
  fs_flags.integer("targets", &s.targets, 8, "simulated targets");
  fs_flags.integer("hosts", &s.hosts, 2, "simulated hosts (one sshd each) the targets are spread over");
  fs_flags.integer("interval-ms", &s.interval_ms, 10000, "stream pass interval");
  fs_flags.integer("rate", &s.rate, 100, "GET /healthz per second");
  fs_flags.integer("host-nice", &s.host_nice, 19,
                   "niceness of the simulated hosts' sshd, which stand for remote machines (0: compete fully)");
  fs_flags.boolean("show", &s.show, "print the first event's data");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs_flags.parse(args, std::cerr)) return 2;
  // streams may be 0, which yields a second phase with no streams at all.
  if (s.duration < 1 || s.streams < 0 || s.targets < 1 || s.hosts < 1 || s.interval_ms < 1 || s.rate < 1)
    die("every setting must be positive");

  if (auto why = testing::SimulatedHost::Unavailable(testing::SimulatedHost::Launcher::sshd); !why.empty()) die(why);
  // Raises the soft fd limit to the hard limit, because each stream holds a socket here and
  // another in the server child, which inherits the limit through fork.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // Targets spread over the hosts round-robin.
  std::vector<std::pair<std::string, std::string>> targets;
  // Target ids bench-t1 … bench-tN with services svc1 … svcN; build_inventory reuses these pairs.
  for (std::int64_t i = 1; i <= s.targets; ++i)
    targets.emplace_back("bench-t" + std::to_string(i), "svc" + std::to_string(i));
  std::vector<std::unique_ptr<testing::SimulatedHost>> hosts;
  // Set before the first host starts, so that die stops any hosts already started.
  g_hosts = &hosts;
  g_parent = ::getpid();
  for (std::int64_t h = 0; h < s.hosts; ++h) {
    testing::SimulatedHost::Options o{.launcher = testing::SimulatedHost::Launcher::sshd};
    // Host h serves targets h, h + hosts, h + 2·hosts, …, the same i % hosts spread that
    // build_inventory records.
    for (std::size_t i = static_cast<std::size_t>(h); i < targets.size(); i += static_cast<std::size_t>(s.hosts))
      o.targets.push_back(targets[i]);
    auto started = testing::SimulatedHost::Start(o);
    if (!started) die("simulated host: " + started.error().message);
    // Every connection's sshd and agent inherit this from the listener.
    std::ifstream pid_file((*started)->dir() + "/sshd.pid");
    pid_t sshd = 0;
    // The pid comes from the host's sshd.pid file. A missing file or a failed setpriority leaves
    // the default priority.
    if (pid_file >> sshd && sshd > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(sshd), static_cast<int>(s.host_nice));
    hosts.push_back(std::move(*started));
  }
  const auto inv = build_inventory(hosts, targets);

  char tmpl[] = "/tmp/vost-bench-overview-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir = tmpl;

  int pipefd[2];
  if (::pipe(pipefd) != 0) die("pipe failed");
  // Flushes before fork, so output still buffered is not written twice, once by each process.
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::close(pipefd[0]);
    // _Exit skips atexit handlers and destructors, so the child never stops the simulated hosts
    // the parent still owns.
    std::_Exit(serve(s, inv, dir, pipefd[1]));
  }
  ::close(pipefd[1]);
  // Reads one byte at a time up to the newline. If the child dies first, EOF ends the loop and an
  // empty address aborts the run.
  std::string address;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(pipefd[0]);
  if (address.empty()) die("the server did not start");

  std::printf("bench_overview: %lld targets on %lld hosts, %lld streams, %lld s per phase, pass every %lld ms, "
              "%lld probes/s, %u cores\n",
              static_cast<long long>(s.targets), static_cast<long long>(s.hosts), static_cast<long long>(s.streams),
              static_cast<long long>(s.duration), static_cast<long long>(s.interval_ms),
              static_cast<long long>(s.rate), std::thread::hardware_concurrency());
  std::fflush(stdout);

  // Phases run as without, with, then without again; the two unloaded phases form the baseline.
  const Phase before = measure(s, address, child, nullptr);
  report("without streams", before);
  std::fflush(stdout);

  // The server's socket count before any stream, used below to tell when the stream connections
  // are gone.
  const long idle_sockets = sockets(child);
  Phase loaded;
  {
    // Leaving this block destroys the Streams, which stops its reader.
    Streams streams(address, static_cast<int>(s.streams));
    // First events may take up to one pass interval, plus 60 s of slack.
    const auto deadline = Steady::now() + std::chrono::milliseconds(s.interval_ms) + 60s;
    while (!streams.all_started() && Steady::now() < deadline) std::this_thread::sleep_for(50ms);
    if (!streams.all_started()) std::printf("warning: not every stream received its first event\n");
    loaded = measure(s, address, child, &streams);
    if (s.show) std::printf("first event: %s\n", streams.first_data().c_str());
  }
  report("with streams", loaded);
  std::fflush(stdout);

  // A closed stream is noticed at its next write, within two intervals.
  const auto settle = Steady::now();
  // Waits up to two intervals plus 30 s for the server's socket count to fall back to the idle
  // count.
  const auto settle_deadline = settle + 2 * std::chrono::milliseconds(s.interval_ms) + 30s;
  while (sockets(child) > idle_sockets && Steady::now() < settle_deadline) std::this_thread::sleep_for(100ms);
  std::printf("stream loops ended %.1f s after their clients left (server sockets %ld, %ld before the streams)\n",
              std::chrono::duration<double>(Steady::now() - settle).count(), sockets(child), idle_sockets);

  const Phase after = measure(s, address, child, nullptr);
  report("without, again", after);

  // Baseline: the mean of the p99 latencies from the two unloaded phases.
  const double base = (percentile(before.latencies_ms, 0.99) + percentile(after.latencies_ms, 0.99)) / 2;
  const double p99 = percentile(loaded.latencies_ms, 0.99);
  // For example, 100 streams over 60 s at a 10000 ms interval gives 100 × 60 × 1000 / 10000 = 600
  // events.
  const double expected = static_cast<double>(s.streams) * static_cast<double>(s.duration) * 1000.0 /
                          static_cast<double>(s.interval_ms);
  std::printf("events received %lld (about %.0f expected at one per stream and interval)\n", loaded.events, expected);
  // A zero baseline prints a ratio of 0 and reports the goal as not met.
  std::printf("healthz p99 with streams / mean p99 without: %.2fx (goal <= 2x): %s\n", base > 0 ? p99 / base : 0.0,
              base > 0 && p99 / base <= 2.0 ? "met" : "NOT met");

  ::kill(child, SIGTERM);
  // Waits for the child after SIGTERM, so it has exited before the directory holding its database
  // is removed.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  // The error_code overload reports a failure to remove instead of throwing it.
  fs::remove_all(dir, ec);
  return 0;
}
