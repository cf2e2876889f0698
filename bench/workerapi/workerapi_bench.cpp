// The worker API of the console binary on loopback:
//  (a) a blob uploaded resumably in 32 MiB chunks (curl -T per chunk, with Content-Range)
//      through the console into its blob store, against one curl PUT of the same file to an
//      nginx with "dav_methods PUT" in the same run (best of each over the rounds,
//      alternating): throughput ratio (goal >= 0.6) and the growth of the console's peak RSS
//      over the uploads (goal < 64 MiB: chunks stream to disk);
//  (b) the time from a job's enqueue to its lease by a worker already waiting in a long-poll
//      lease request (goal: every one under 0.6 s; the console polls its store every 500 ms).
//
//   bench_workerapi [-size-mib 512] [-rounds 3] [-lease-rounds 10]    (nginx and curl must be installed)
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cmd/installation.hpp"
#include "httpclient/tls_site.hpp"
#include "platform/crypto.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "workers/builds.hpp"
#include "workers/workers.hpp"

using namespace vost;
namespace bj = boost::json;
namespace vt = vost::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

using bench::die;
using bench::must;
using bench::seconds_since;
using bench::verdict;

// 32 MiB, i.e. 33554432 bytes, per uploaded chunk; only the last chunk may be shorter.
constexpr std::int64_t kChunk = std::int64_t{32} << 20;

// "VmHWM" or "VmRSS" of another process, in KiB.
long process_kib(pid_t pid, const std::string& key) {
  // Reads another process's status file; -1 means the key or the process was not found.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Each call needs a distinct seed so that job and audit ids do not collide; callers add the round
// and this process's pid.
void enqueue(store::Store& s, const std::string& seed) {
  auto job = vt::QueuedJob(seed, system_now());
  must(s.EnqueueBuild(job, {.ID = "audit-" + job.ID, .ActorID = "bench", .Action = "build.enqueue",
                            .ResourceType = "build_job", .ResourceID = job.ID, .Summary = "bench", .CreatedAt = job.CreatedAt}),
       "enqueue");
}

// The attempt id and lease token that a lease answer returns and that every chunk upload must
// present.
struct Lease {
  std::string attempt, token;
};

// POST /api/v1/workers/lease with curl, as a worker asks.
Lease lease(const std::string& base, const std::string& credential, int wait_seconds) {
  // With -f an HTTP error makes curl exit non-zero, which the next line reports.
  auto r = vt::run("/usr/bin/curl", {"-sS", "-f", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                                     "Authorization: Bearer " + credential, "--data", "{}",
                                     base + "/api/v1/workers/lease?wait_seconds=" + std::to_string(wait_seconds)});
  if (r.status != 0 || r.out.empty()) die("lease failed: " + r.err + r.out);
  auto v = must(json::parse(r.out), "lease answer");
  // Takes attempt.ID and lease_token from the answer; the parse result is passed through must, so
  // an unparseable answer ends the run.
  return {std::string(v.at("attempt").at("ID").as_string()), std::string(v.at("lease_token").as_string())};
}

// The file's chunks uploaded in order with curl -T, each declaring its range.
double upload_seconds(const std::string& base, const std::string& credential, const Lease& l,
                      const std::vector<std::string>& chunks, std::int64_t size, const std::string& digest) {
  // The timing includes starting one curl process per chunk, as a worker uploading this way would
  // pay it.
  auto start = SteadyClock::now();
  std::int64_t offset = 0;
  for (const auto& chunk : chunks) {
    const std::int64_t n = static_cast<std::int64_t>(std::filesystem::file_size(chunk));
    auto r = vt::run("/usr/bin/curl",
                     {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", chunk, "-H", "Expect:", "-H",
                      "Content-Type: application/octet-stream", "-H", "Authorization: Bearer " + credential, "-H",
                      "X-Vost-Lease: " + l.token, "-H",
                      "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + n - 1) + "/" +
                          std::to_string(size),
                      base + "/api/v1/workers/attempts/" + l.attempt + "/blobs/" + digest});
    offset += n;
    // Every chunk but the last must answer 202 and the last 201; any other code, or a curl failure
    // that prints none, ends the run.
    const std::string want = offset == size ? "201" : "202";
    if (r.out != want) die("chunk at " + std::to_string(offset - n) + " answered " + r.out + " " + r.err);
  }
  return seconds_since(start);
}

// The reference is one curl PUT of the whole file, timed the same way including process start.
double reference_seconds(const std::string& url, const std::string& file) {
  auto start = SteadyClock::now();
  auto r = vt::run("/usr/bin/curl", {"-sS", "-f", "-o", "/dev/null", "-T", file, "-H", "Expect:", url});
  double s = seconds_since(start);
  if (r.status != 0) die("curl PUT to nginx failed: " + r.err);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered stdout so each result line appears as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  flags::FlagSet fs("bench_workerapi");
  std::int64_t size_mib = 512, rounds = 3, lease_rounds = 10;
  fs.integer("size-mib", &size_mib, 512, "uploaded blob size in MiB");
  fs.integer("rounds", &rounds, 3, "uploads each way");
  fs.integer("lease-rounds", &lease_rounds, 10, "enqueues picked up by a waiting worker");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.parse(args, std::cerr)) return 2;
  if (size_mib < 1 || size_mib > 512 || rounds < 1 || lease_rounds < 1)
    die("-size-mib must lie in 1..512, -rounds and -lease-rounds be positive");
  for (const char* tool : {"/usr/bin/curl", "/usr/sbin/nginx"})
    if (::access(tool, X_OK) != 0) die(std::string(tool) + " is not installed (run scripts/setup)");

  // The console, as installed, on a loopback port.
  vt::Installation inst;
  ::mkdir(inst.dir.file("candidates").c_str(), 0700);
  // The console runs as a child process from the installation's server arguments.
  vt::Child console(vt::kBinary, inst.server_args(), {{"VOST_CONSOLE_LISTEN", std::nullopt}});
  // Polls every 10 ms for up to 500 tries, about 5 s, before giving up.
  for (int i = 0; i < 500 && !vt::port_answers(inst.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!vt::port_answers(inst.port)) die("console did not start");
  const std::string base = "http://127.0.0.1:" + std::to_string(inst.port);

  // One registered worker without labels, set up in the console's database.
  auto db = must(store::Open(inst.dir.file("db/console.db")), "console store");
  workers::Service service{.Store = db.get()};
  auto enrollment = must(service.CreateEnrollment("local:root", "bench", {}), "enrollment");
  // Registering with the enrollment's id and token yields the bearer credential every curl call
  // sends.
  auto registered = must(service.Register(enrollment.Enrollment.ID, enrollment.Token), "registration");
  const std::string credential = registered.Credential;

  // (b) Enqueue to lease while the worker waits.
  double worst = 0, total = 0;
  for (std::int64_t r = 0; r < lease_rounds; ++r) {
    // The lease runs on its own thread with a 20 s wait, and returns the moment its answer
    // arrived.
    auto waiting = std::async(std::launch::async, [&] {
      (void)lease(base, credential, 20);
      return SteadyClock::now();
    });
    // Let the request start waiting, at a random point of the console's poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * r % 400));
    auto enqueued = SteadyClock::now();
    enqueue(*db, "lease-" + std::to_string(r) + "-" + std::to_string(::getpid()));
    // Latency runs from just before the enqueue to the waiting lease's return, so it includes the
    // store write.
    double s = std::chrono::duration<double>(waiting.get() - enqueued).count();
    worst = std::max(worst, s);
    total += s;
  }

  // (a) Uploads.
  const std::string file = inst.dir.file("blob");
  const std::int64_t size = size_mib << 20;
  // The random file is written and hashed in one pass; its digest names the blob in the upload
  // URL.
  const std::string digest = bench::make_random_file(file, size, 0600);
  std::vector<std::string> chunks;
  {
    std::ifstream in(file, std::ios::binary);
    std::string buf(1 << 20, '\0');
    // Splits the file into kChunk pieces: a 100 MiB file gives chunks of 32, 32, 32 and 4 MiB.
    for (std::int64_t at = 0; at < size; at += kChunk) {
      chunks.push_back(inst.dir.file("chunk-" + std::to_string(chunks.size())));
      std::ofstream out(chunks.back(), std::ios::binary);
      for (std::int64_t left = std::min(kChunk, size - at); left > 0;) {
        auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
        in.read(buf.data(), n);
        out.write(buf.data(), n);
        left -= n;
      }
    }
  }
  const std::string www = inst.dir.file("www");
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(inst.dir.file("nginx-tmp"));
  const int nginx_port = bench::free_port();
  // Adds "user root" only when running as root; all of nginx's paths lie inside the installation
  // directory.
  inst.dir.write("nginx.conf", std::string(::geteuid() == 0 ? "user root;\n" : "") +
                                   "daemon off;\nworker_processes 1;\npid " + inst.dir.file("nginx.pid") +
                                   ";\nerror_log " + inst.dir.file("nginx-error.log") +
                                   " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                   "  client_body_temp_path " + inst.dir.file("nginx-tmp") + ";\n"
                                   "  proxy_temp_path " + inst.dir.file("nginx-tmp") + ";\n"
                                   "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n"
                                   "    client_max_body_size 0;\n    location / {\n      root " + www + ";\n"
                                   "      dav_methods PUT;\n    }\n  }\n}\n");
  vt::Child nginx("/usr/sbin/nginx", {"-p", inst.dir.path(), "-c", inst.dir.file("nginx.conf"), "-e",
                                      inst.dir.file("nginx-error.log")});
  for (int i = 0; i < 500 && !vt::port_answers(nginx_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!vt::port_answers(nginx_port)) die("nginx did not start");
  const std::string reference_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/blob";
  // Where the console stores a finished blob: candidates/sha256/, the digest's first two
  // characters, then the digest.
  const std::string stored = inst.dir.file("candidates/sha256/" + digest.substr(0, 2) + "/" + digest);

  // VmHWM is the peak resident size, so growth counts any peak reached during the uploads.
  const long rss_before = process_kib(console.pid(), "VmHWM");
  double best_reference = 1e9, best_console = 1e9;
  // Each round uploads to nginx and then to the console, keeping the best time of each.
  for (std::int64_t r = 0; r < rounds; ++r) {
    best_reference = std::min(best_reference, reference_seconds(reference_url, file));
    // Removing nginx's copy makes each PUT create the file anew.
    std::filesystem::remove(www + "/blob");
    enqueue(*db, "upload-" + std::to_string(r) + "-" + std::to_string(::getpid()));
    // A fresh job and a lease with no wait for every round, since each upload needs its own
    // attempt and token.
    auto l = lease(base, credential, 0);
    best_console = std::min(best_console, upload_seconds(base, credential, l, chunks, size, digest));
    if (!std::filesystem::exists(stored)) die("the blob is not in the store after its last chunk");
    std::filesystem::remove(stored);  // the next round stores it again
  }
  // Taken before the console is stopped, while its status file still exists.
  const long growth_kib = process_kib(console.pid(), "VmHWM") - rss_before;
  nginx.signal(SIGTERM);
  (void)nginx.wait();
  db->Close();
  console.signal(SIGTERM);
  (void)console.wait();

  const double mib = static_cast<double>(size_mib);
  // Reference time over console time: 1.0 s against 1.5 s gives 0.67.
  const double ratio = best_reference / best_console;
  // KiB to MiB, compared with the 64 MiB goal below.
  const double growth_mib = static_cast<double>(growth_kib) / 1024.0;
  std::printf("bench_workerapi: enqueue to lease with a waiting worker, %lld rounds\n",
              static_cast<long long>(lease_rounds));
  std::printf("mean %.3f s, worst %.3f s (goal < 0.6 s): %s\n", total / static_cast<double>(lease_rounds), worst,
              verdict(worst < 0.6));
  std::printf("bench_workerapi: %lld MiB blob over loopback, best of %lld\n", static_cast<long long>(size_mib),
              static_cast<long long>(rounds));
  std::printf("curl PUT to nginx dav                    : %8.1f MiB/s\n", mib / best_reference);
  std::printf("32 MiB chunks through the console's store: %8.1f MiB/s\n", mib / best_console);
  bench::print_goals(ratio, 0.6, growth_mib, 64, "console peak RSS growth");
  return 0;
}
