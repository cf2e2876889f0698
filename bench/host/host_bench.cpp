// The host client against a real sshd, beside the OpenSSH client on the same machine in
// the same run (bench/host/run sets both up):
//   activation: Client::Activate of a large artifact, against `ssh host 'cat >/dev/null'`
//               streaming the same file (throughput ratio, goal >= 0.8), and the peak RSS
//               of this process (goal < 64 MiB); the OpenSSH client sending the same
//               framed stream to the same agent tells the client's share from the agent's;
//   observe:    Client::Observe latency against `ssh host true` (goal <= 1.2x).
//
//   bench_host -host HOST.json -baseline-port N -baseline-known-hosts FILE
//              [-target ID] [-service NAME] [-dir DIR] [-size-mib 256] [-rounds 3] [-observe-runs 20]
//
// HOST.json is the inventory entry printed by tools/agent-sim/start-host; the baseline sshd
// serves the same accounts without the agent as forced command, so `cat` and `true` run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "host/client.hpp"
#include "host/receive.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"

extern char** environ;

namespace {

using namespace vost;
using bench::die;
using bench::must;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

inventory::SSH read_ssh(const boost::json::value& v) {
  inventory::SSH out;
  auto f = must(json::Fields::of(v), "host entry");
  must(f.text("target", out.target), "host entry");
  must(f.integer("port", out.port), "host entry");
  must(f.text("known_hosts", out.known_hosts), "host entry");
  must(f.text("identity", out.identity), "host entry");
  must(f.finish(), "host entry");
  return out;
}

inventory::Host read_host(const std::string& path) {
  auto v = must(json::parse(must(files::read_bounded(path, 1 << 16), "read " + path)), "parse " + path);
  auto f = must(json::Fields::of(v), "host entry");
  inventory::Host h;
  const boost::json::value *observe = nullptr, *deploy = nullptr;
  must(f.text("id", h.id), "host entry");
  must(f.text("name", h.name), "host entry");
  must(f.value("observe", observe), "host entry");
  must(f.value("deploy", deploy), "host entry");
  if (!observe || !deploy) die("host entry lacks an endpoint");
  h.observe = read_ssh(*observe);
  h.deploy = read_ssh(*deploy);
  return h;
}

// The OpenSSH client with nothing but the given files deciding trust and identity; stdin
// from input ("" for /dev/null). Gives the wall time.
double ssh(const inventory::SSH& e, int port, const std::string& known_hosts, const std::string& command,
           const std::string& input) {
  std::vector<std::string> args = {"ssh", "-F", "/dev/null", "-T",
                                   "-o", "BatchMode=yes",
                                   "-o", "IdentitiesOnly=yes",
                                   "-o", "StrictHostKeyChecking=yes",
                                   "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-o", "UserKnownHostsFile=" + known_hosts,
                                   "-i", e.identity,
                                   "-p", std::to_string(port),
                                   e.target, command};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot run ssh");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("ssh " + command + " failed");
  return took;
}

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
  flags::FlagSet fs("bench_host");
  std::string host_file, baseline_known, target, service, dir;
  std::int64_t baseline_port = 0, size_mib = 256, rounds = 3, observe_runs = 20;
  fs.text("host", &host_file, "", "inventory host entry of the agent sshd (start-host output)");
  fs.integer("baseline-port", &baseline_port, 0, "port of the sshd without forced command");
  fs.text("baseline-known-hosts", &baseline_known, "", "known-hosts file for the baseline sshd");
  fs.text("target", &target, "bench-prod", "managed target on the host");
  fs.text("service", &service, "bench", "its service");
  fs.text("dir", &dir, "/var/tmp", "where the artifact is written");
  fs.integer("size-mib", &size_mib, 256, "artifact size in MiB");
  fs.integer("rounds", &rounds, 3, "activation rounds (each also streams the file twice with ssh)");
  fs.integer("observe-runs", &observe_runs, 20, "Observe calls (each also runs ssh true)");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (host_file.empty() || baseline_port <= 0 || baseline_known.empty() || rounds < 1 || observe_runs < 1 ||
      size_mib < 1 || size_mib > 512)
    die("needs -host, -baseline-port and -baseline-known-hosts (see bench/host/run)");

  auto host = read_host(host_file);
  int port = static_cast<int>(baseline_port);
  double rss_start = peak_rss_mib();

  auto runner = std::make_shared<sshclient::NativeSSHRunner>();
  sshclient::TransportTiming last;
  runner->Timing = [&](const sshclient::TransportTiming& t) { last = t; };
  host::Client client{runner};

  // A staged configuration for the activations.
  std::string document = "{\"schema_version\":1,\"target_id\":\"" + target +
                         "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"" + service +
                         "\"},\"build\":{},\"deployment\":{}},\"environment\":{},\"secret_references\":null}";
  std::string config = crypto::sha256_hex(document);
  must(client.StageConfiguration({}, sshclient::deadline_in(std::chrono::minutes(1)), host, target,
                                 "{\"document\":" + document + ",\"configuration_sha256\":\"" + config + "\"}"),
       "stage configuration");

  std::string artifact = files::join(dir, "vost-bench-" + std::to_string(::getpid()) + ".tar.gz");
  std::int64_t bytes = size_mib << 20;
  std::string digest = bench::make_random_file(artifact, bytes, 0644);
  double mib = static_cast<double>(size_mib);

  // The same header and bytes for the OpenSSH client to the same agent: isolates the client.
  std::string framed = artifact + ".framed";
  {
    host::ReceiveHeader h;
    h.target_id = target;
    h.service = service;
    h.artifact_name = files::base(artifact);
    h.size = bytes;
    h.sha256 = h.approved_sha256 = digest;
    h.configuration_sha256 = config;
    std::string head = host::Frame(must(host::EncodeReceiveHeader(h), "receive header"));
    files::Fd in(::open(artifact.c_str(), O_RDONLY | O_CLOEXEC));
    files::Fd out(::open(framed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in || !out || ::write(out.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size()))
      die("cannot write " + framed);
    for (std::int64_t left = bytes; left > 0;) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
      if (n <= 0) die("cannot copy into " + framed);
      left -= n;
    }
  }

  std::vector<double> activate_s, cat_s, transfer_s, receive_s;
  for (std::int64_t round = 0; round < rounds; ++round) {
    cat_s.push_back(ssh(host.deploy, port, baseline_known, "cat >/dev/null", artifact));
    receive_s.push_back(
        ssh(host.deploy, static_cast<int>(host.deploy.port), host.deploy.known_hosts, "vost-receive-v1", framed));
    auto start = Clock::now();
    must(client.Activate({}, sshclient::deadline_in(std::chrono::minutes(15)), host, target, service, artifact, digest,
                         config, false),
         "activate");
    activate_s.push_back(seconds_since(start));
    transfer_s.push_back(static_cast<double>(last.TransferMilliseconds) / 1000);
    // Before the runner: checks and hashing the file; then dial, handshake, the stream, and
    // what follows the last read until the agent has answered.
    std::printf("  round %lld: ssh cat %.2f s, ssh receive %.2f s, activate %.2f s = hash %.0f ms + connect %lld + handshake %lld + "
                "stream %lld + finish %lld ms\n",
                static_cast<long long>(round + 1), cat_s.back(), receive_s.back(), activate_s.back(),
                activate_s.back() * 1000 - static_cast<double>(last.TotalMilliseconds),
                static_cast<long long>(last.ConnectionMilliseconds),
                static_cast<long long>(last.AuthenticationMilliseconds),
                static_cast<long long>(last.TransferMilliseconds),
                static_cast<long long>(last.TotalMilliseconds - last.ConnectionMilliseconds -
                                       last.AuthenticationMilliseconds - last.TransferMilliseconds));
  }
  double rss_peak = peak_rss_mib();
  std::filesystem::remove(artifact);
  std::filesystem::remove(framed);
  auto snapshot = must(client.Observe({}, host, target), "observe after activation");
  if (files::base(snapshot.ActiveRelease) != "sha256-" + digest) die("the host did not activate the artifact");

  // Each round pairs the two runs back to back, so a busy machine slows both alike; the
  // ratio is the median of the rounds' ratios.
  std::vector<double> ratios, stream_ratios, client_ratios;
  for (std::size_t i = 0; i < cat_s.size(); ++i) {
    ratios.push_back(cat_s[i] / activate_s[i]);
    stream_ratios.push_back(cat_s[i] / transfer_s[i]);
    client_ratios.push_back(receive_s[i] / activate_s[i]);
  }
  double ratio = median(ratios);
  double act = median(activate_s), cat = median(cat_s);
  std::printf("activate %.0f MiB: runner %.2f s (%.1f MiB/s), ssh cat %.2f s (%.1f MiB/s) (medians): "
              "throughput ratio %.2f (goal >= 0.8, %s)\n",
              mib, act, mib / act, cat, mib / cat, ratio, verdict(ratio >= 0.8));
  // For reading a gap: the stream alone, without hashing the file first and the handshake.
  std::printf("  streaming alone: ratio %.2f of ssh cat; whole activation: ratio %.2f of ssh to the same agent\n",
              median(stream_ratios), median(client_ratios));
  std::printf("console-side peak RSS: %.1f MiB (%.1f MiB before activating; goal < 64 MiB, %s)\n", rss_peak,
              rss_start, verdict(rss_peak < 64));

  std::vector<double> observe_ms, true_ms;
  for (std::int64_t i = 0; i < observe_runs; ++i) {
    true_ms.push_back(1000 * ssh(host.observe, port, baseline_known, "true", ""));
    auto start = Clock::now();
    must(client.Observe({}, host, target), "observe");
    observe_ms.push_back(1000 * seconds_since(start));
  }
  double observe_median = median(observe_ms), true_median = median(true_ms);
  double latency = observe_median / true_median;
  std::printf("observe: median %.1f ms, ssh true median %.1f ms over %lld runs: ratio %.2f (goal <= 1.2, %s)\n",
              observe_median, true_median, static_cast<long long>(observe_runs), latency, verdict(latency <= 1.2));
  return 0;
}
