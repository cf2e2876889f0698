// Durable event appends against a plain write+fsync loop on the same file system, side by
// side in one run:
//   bench_eventstream [-dir DIR] [-slice-ms 250] [-rounds 12]
// Each mode runs its writers for the same time, Log::Append on the event log and write+fsync
// of the same line on a second file in the same directory, in short alternating slices so
// that both see the same disk and the same neighbours: 1 thread, 4 threads, and 2
// processes. Goal: ratio >= 0.8 in every mode.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "eventstream/log.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"

namespace {

using namespace vost;
using Steady = std::chrono::steady_clock;

// Exits with status 1 for a failure during the run, apart from the status 2 that main returns for
// bad flags.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_eventstream: %s\n", what.c_str());
  std::exit(1);
}

// One writer's loop until the deadline; gives how many lines it made durable.
using Loop = std::function<long(Steady::time_point until)>;

// Runs the loop on n threads that share one deadline. Each worker adds its own count to the atomic
// total, and every worker is joined before the total is read, so the by-reference captures stay
// valid.
long threads(int n, const Loop& loop, Steady::time_point until) {
  std::atomic<long> total{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) workers.emplace_back([&] { total += loop(until); });
  for (auto& w : workers) w.join();
  return total;
}

// Forks n children, each with its own pipe. A child runs the loop and then writes its count as the
// raw bytes of a long. It leaves through _exit, so no atexit handlers or stdio buffers inherited
// from the parent run twice.
long processes(int n, const Loop& loop, Steady::time_point until) {
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < n; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      long count = loop(until);
      (void)!::write(fds[1], &count, sizeof count);
      ::_exit(0);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  long total = 0;
  for (auto [pid, fd] : children) {
    long count = 0;
    // Counts are read in fork order. A short read means that child never reported a count, for
    // example because die ended it inside the loop.
    if (::read(fd, &count, sizeof count) != sizeof count) die("a writer process failed");
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    total += count;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::int64_t slice_ms = 250, rounds = 12;
  flags::FlagSet fs("bench_eventstream");
  fs.text("dir", &dir, "", "directory for both files (default: a private temporary one)");
  fs.integer("slice-ms", &slice_ms, 250, "milliseconds of each slice");
  fs.integer("rounds", &rounds, 12, "slices of each kind per mode");
  auto rest = fs.parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  // Bad or extra flags return 2 without touching the disk. Each slice must be at least 10 ms.
  if (!rest || !rest->empty() || slice_ms < 10 || rounds < 1) return 2;
  // With no -dir, a fresh directory under /var/tmp is used, and it is removed again only when the
  // run finishes normally.
  bool temporary = dir.empty();
  if (temporary) {
    char tmpl[] = "/var/tmp/vost-bench-events-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;
  }
  dir = files::absolute(dir);

  eventstream::Log log(files::join(dir, eventstream::kLogName));
  auto event = eventstream::New(eventstream::kDeploymentSchema, "deployment-bench", "bench", system_now(),
                                eventstream::Deployment{"bench", "shop-staging", "shop", "activate",
                                                        std::string(64, 'a'), std::string(64, 'c'),
                                                        "/srv/releases/sha256-" + std::string(64, 'b'), "succeeded",
                                                        "not_required", 1234});
  if (!event) die(event.error().message);
  std::string line = eventstream::EncodeLine(*event).value() + "\n";
  // The plain file sits in the same directory as the event log, so both writers see one file
  // system.
  std::string plain = files::join(dir, "plain.jsonl");

  Loop appends = [&](Steady::time_point until) {
    long n = 0;
    while (Steady::now() < until) {
      if (auto s = log.Append(*event); !s) die(s.error().message);
      ++n;
    }
    return n;
  };
  Loop writes = [&](Steady::time_point until) {
    // Each call opens its own descriptor with O_APPEND, so concurrent threads or processes add
    // whole lines without overwriting each other. A short write counts as a failure, as does a
    // failed fsync.
    files::Fd fd(::open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) die("open " + plain);
    long n = 0;
    while (Steady::now() < until) {
      if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd.get()) != 0)
        die("write " + plain);
      ++n;
    }
    return n;
  };

  struct Mode {
    const char* name;
    std::function<long(const Loop&, Steady::time_point)> run;
  } modes[] = {
      {"1 thread", [](const Loop& l, Steady::time_point u) { return threads(1, l, u); }},
      {"4 threads", [](const Loop& l, Steady::time_point u) { return threads(4, l, u); }},
      {"2 processes", [](const Loop& l, Steady::time_point u) { return processes(2, l, u); }},
  };
  std::printf("file system: %s\n", dir.c_str());
  auto span = std::chrono::milliseconds(slice_ms);
  for (const auto& mode : modes) {
    long ours = 0, theirs = 0;
    // Each round runs a slice of plain writes and then a slice of appends, each with a deadline
    // taken just before it starts.
    for (int r = 0; r < rounds; ++r) {
      theirs += mode.run(writes, Steady::now() + span);
      ours += mode.run(appends, Steady::now() + span);
    }
    // Rates divide by the nominal time, not the measured time. For example, 250 ms × 12 rounds
    // gives 3 s. Thread or fork start-up therefore lowers both rates alike. The ratio is 0 when
    // the plain writer made nothing durable, which avoids dividing by zero.
    double total = static_cast<double>(slice_ms) * rounds / 1000.0;
    std::printf("event appends/s, %-11s %9.1f  write+fsync/s %9.1f  ratio %.2f  goal >= 0.80\n", mode.name,
                ours / total, theirs / total, theirs > 0 ? static_cast<double>(ours) / theirs : 0.0);
  }
  // A directory given with -dir keeps both files.
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
