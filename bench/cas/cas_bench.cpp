// The blob store against the standard tools on the same file in the same run:
//   Open:   hashing a stored blob before handing it out, against `openssl dgst -sha256` of
//           the same bytes (throughput ratio, goal >= 0.9);
//   Import: hash, write and sync of a new blob, against `openssl dgst -sha256` followed by
//           `cp` and `sync` of the same file, the same work done by tools (goal >= 0.9);
//           `cp` plus `sync` alone shows the write path's share;
//   and the peak RSS of this process (goal < 64 MiB).
//
//   bench_cas [-dir /var/tmp] [-size-mib 512] [-rounds 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "cas/store.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"

extern char** environ;

namespace {

using namespace vost;
using bench::die;
using bench::must;
using bench::seconds_since;
using Steady = std::chrono::steady_clock;

// Seconds a command takes, its output discarded.
double timed(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot run " + words[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(words[0] + " failed");
  return took;
}

class FileReader : public cas::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) die("cannot open " + path);
  }
  Result<std::size_t> read(char* dst, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), dst, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(files::errno_error("read", "input", errno));
    }
  }

 private:
  files::Fd fd_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  flags::FlagSet fs("bench_cas");
  std::string dir;
  std::int64_t size_mib = 512, rounds = 3;
  fs.text("dir", &dir, "/var/tmp", "where the input and the store are written");
  fs.integer("size-mib", &size_mib, 512, "blob size in MiB");
  fs.integer("rounds", &rounds, 3, "rounds, each timing every tool and store call once");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (!rest->empty() || rounds < 1 || size_mib < 1 || size_mib > 512) die("bad arguments");

  double rss_start = peak_rss_mib();
  const std::string work = files::join(dir, "vost-bench-cas-" + std::to_string(::getpid()));
  if (::mkdir(work.c_str(), 0700) != 0) die("cannot create " + work);
  const std::string input = work + "/input", copy = work + "/copy", root = work + "/store";
  if (::mkdir(root.c_str(), 0700) != 0) die("cannot create " + root);
  const std::int64_t bytes = size_mib << 20;
  const double mib = static_cast<double>(size_mib);
  bench::make_random_file(input, bytes, 0600);
  cas::Store store(root);

  std::vector<double> openssl_s, cp_s, import_s, open_s, open_ratio, import_ratio, write_ratio;
  for (std::int64_t round = 0; round < rounds; ++round) {
    // Each tool right before the call it is compared with, so a busy moment slows both.
    double openssl = timed({"openssl", "dgst", "-sha256", input});
    double cp = timed({"cp", input, copy}) + timed({"sync", copy});
    std::filesystem::remove(copy);
    auto start = Steady::now();
    FileReader reader(input);
    auto blob = must(store.Import(reader, bytes), "import");
    double imported = seconds_since(start);

    double openssl_again = timed({"openssl", "dgst", "-sha256", blob.Path});
    start = Steady::now();
    auto opened = must(store.Open(blob.Digest), "open");
    double open = seconds_since(start);
    std::filesystem::remove(blob.Path);

    openssl_s.push_back(openssl);
    cp_s.push_back(cp);
    import_s.push_back(imported);
    open_s.push_back(open);
    open_ratio.push_back(openssl_again / open);
    import_ratio.push_back((openssl + cp) / imported);
    write_ratio.push_back(cp / imported);
    std::printf("  round %lld: openssl %.2f s, cp+sync %.2f s, Import %.2f s, openssl %.2f s, Open %.2f s\n",
                static_cast<long long>(round + 1), openssl, cp, imported, openssl_again, open);
  }
  double rss_peak = peak_rss_mib();
  std::filesystem::remove_all(work);

  double r_open = median(open_ratio), r_import = median(import_ratio);
  std::printf("Open %.0f MiB: %.2f s (%.0f MiB/s) against openssl dgst %.2f s (medians): ratio %.2f (goal >= 0.9, %s)\n",
              mib, median(open_s), mib / median(open_s), median(openssl_s), r_open, verdict(r_open >= 0.9));
  std::printf("Import %.0f MiB: %.2f s (%.0f MiB/s) against openssl dgst then cp+sync %.2f s: ratio %.2f "
              "(goal >= 0.9, %s)\n",
              mib, median(import_s), mib / median(import_s), median(openssl_s) + median(cp_s), r_import,
              verdict(r_import >= 0.9));
  std::printf("  write path alone: cp+sync %.2f s, ratio %.2f of Import\n", median(cp_s), median(write_ratio));
  std::printf("peak RSS: %.1f MiB (%.1f MiB at start; goal < 64 MiB, %s)\n", rss_peak, rss_start,
              verdict(rss_peak < 64));
  return 0;
}
