// The event exporter against the simulated collector behind nginx over loopback TLS, with the
// console store keeping its cursor:
//   drain   a backlog of N events, against one curl posting the same bodies with the same
//           headers over the same path, nginx and the collector simulator (one HTTP/1.1
//           connection, --next between bodies), best of the rounds: ratio curl/exporter
//           (goal >= 0.7). curl posting to a `return 204` location of the same nginx is
//           printed beside it, to show what the simulator's side costs;
//   lag     events appended at a steady rate (1,000/s) while the export loop runs: how far
//           the oldest unexported event trails, sampled every 20 ms (goal: max under 5 s).
// Reports, asserts no timing.
//
//   bench_exporter -dir SCRATCH [-events 100000] [-rounds 2] [-rate 1000] [-seconds 20]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventstream/event.hpp"
#include "eventstream/log.hpp"
#include "exporter/exporter.hpp"
#include "httpclient/tls_site.hpp"
#include "platform/flags.hpp"
#include "platform/httpclient/client.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "web/authsqlite/store.hpp"
#include "support/paths.hpp"

using namespace vost;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The simulator and nginx: stopped on every way out, die() included.
std::unique_ptr<testing::Child> sim;
std::unique_ptr<testing::TlsSite> site;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_exporter: %s\n", what.c_str());
  site.reset();
  sim.reset();
  std::exit(1);
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

std::string line_of(std::int64_t n) {
  auto e = eventstream::New(eventstream::kDeploymentSchema, "evt-" + std::to_string(n), "bench-op",
                            Time(std::chrono::seconds(1800000000)),
                            eventstream::Deployment{"op-bench", "shop-staging", "shop-api", "activate",
                                                    std::string(64, 'a'), std::string(64, 'c'), "", "succeeded",
                                                    "none", 1234});
  if (!e) die("event: " + e.error().message);
  return *eventstream::EncodeLine(*e) + "\n";
}

// Appends events [first, first + count) in one write: the appender is not what is measured.
void append(const std::string& path, std::int64_t first, std::int64_t count) {
  std::string data;
  for (std::int64_t n = first; n < first + count; ++n) data += line_of(n);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("append " + path);
  ::close(fd);
}

// A fresh console store (the account store makes the file first) in its own folder.
struct Database {
  std::string dir;
  std::unique_ptr<authsqlite::Store> accounts;
  std::unique_ptr<store::Store> console;
  explicit Database(const std::string& d) : dir(d) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    auto a = authsqlite::Open(dir + "/console.db");
    if (!a) die("account store: " + a.error().message);
    accounts = std::move(*a);
    auto c = store::Open(dir + "/console.db");
    if (!c) die("console store: " + c.error().message);
    console = std::move(*c);
  }
  ~Database() {
    console->Close();
    accounts->Close();
  }
  std::string log() const { return dir + "/vost-events.jsonl"; }
};

// curl posting each body once over one connection, as the exporter would. HTTP/1.1: over
// HTTP/2 nginx resets a stream whose body it answers before reading, which curl counts as a
// failure.
double curl_seconds(const std::vector<std::string>& bodies, const std::vector<std::string>& keys,
                    const std::string& url, const std::string& ca, const std::string& credential,
                    const std::string& scratch) {
  std::ofstream cfg(scratch + "/curl.cfg", std::ios::trunc);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string body = scratch + "/body-" + std::to_string(i);
    std::ofstream(body, std::ios::binary | std::ios::trunc) << bodies[i];
    if (i) cfg << "next\n";
    cfg << "url = \"" << url << "\"\ncacert = \"" << ca << "\"\nsilent\nfail\nhttp1.1\noutput = \"/dev/null\"\n"
        << "header = \"Authorization: Bearer " << credential << "\"\nheader = \"Content-Type: application/json\"\n"
        << "header = \"Idempotency-Key: " << keys[i] << "\"\ndata-binary = \"@" << body << "\"\n";
  }
  cfg.close();
  auto start = SteadyClock::now();
  auto r = testing::run("/usr/bin/curl", {"-K", scratch + "/curl.cfg"});
  double s = seconds_since(start);
  if (r.status != 0) die("curl failed with status " + std::to_string(r.status) + ": " + r.err);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  flags::FlagSet fs("bench_exporter");
  std::string scratch;
  std::int64_t events = 100000, rounds = 2, rate = 1000, seconds = 20, batch = 256;
  fs.text("dir", &scratch, "", "scratch folder");
  fs.integer("events", &events, 100000, "backlog to drain");
  fs.integer("rounds", &rounds, 2, "drains with each client");
  fs.integer("rate", &rate, 1000, "events a second in the lag run");
  fs.integer("seconds", &seconds, 20, "length of the lag run");
  fs.integer("batch", &batch, 256, "batch size");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.parse(args, std::cerr)) return 2;
  if (scratch.empty() || events < 1 || rounds < 1 || rate < 1 || seconds < 1) die("bad arguments");
  if (::access("/usr/bin/curl", X_OK) != 0) die("/usr/bin/curl is not installed (run scripts/setup)");
  scratch = std::filesystem::absolute(scratch).string() + "/exporter";
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  ::chmod(scratch.c_str(), 0700);

  const std::string credential = "bench-credential";
  const std::string credential_file = scratch + "/credential";
  std::ofstream(credential_file) << credential << "\n";
  ::chmod(credential_file.c_str(), 0600);
  const std::string port_file = scratch + "/sim.port";
  sim = std::make_unique<testing::Child>(VOST_BINARY_DIR + "/tools/collector-sim/vost-collector-sim",
                                         std::vector<std::string>{"-credential-file", credential_file, "-port-file",
                                                                  port_file});
  std::string sim_port;
  for (int i = 0; i < 500 && sim_port.empty(); ++i) {
    std::ifstream in(port_file);
    std::getline(in, sim_port);
    if (sim_port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (sim_port.empty()) die("vost-collector-sim did not start");

  std::string why;
  site = testing::TlsSite::start("    location = /sink { return 204; }\n"
                                      "    location /v1/ {\n      proxy_pass http://127.0.0.1:" + sim_port + ";\n"
                                      "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                                      "      proxy_buffering off;\n      proxy_request_buffering off;\n    }\n",
                                      why);
  if (!site) die(why);
  ::setenv("SSL_CERT_FILE", site->ca_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto client = std::make_shared<const httpclient::Client>();
  (void)client->fetch({.url = site->url("/missing")});  // warm the trust store and the connection

  auto exporter_for = [&](const Database& db, exporter::CursorStore& cursors) {
    return exporter::Exporter{.Log = std::make_shared<eventstream::Log>(db.log()),
                              .Store = &cursors,
                              .URL = site->url("/v1/events"),
                              .CredentialFile = credential_file,
                              .BatchSize = batch,
                              .HTTP = client};
  };

  // Drain.
  double best_curl = 1e9, best_sink = 1e9, best_exporter = 1e9;
  std::int64_t batches = 0;
  double read_seconds = 0, store_seconds = 0;
  for (std::int64_t r = 0; r < rounds; ++r) {
    Database db(scratch + "/drain");
    append(db.log(), 1, events);
    exporter::StoreCursors cursors(*db.console);
    exporter::Exporter x = exporter_for(db, cursors);
    // The same bodies for curl, read as the exporter reads them.
    std::vector<std::string> bodies, keys;
    const auto reading = SteadyClock::now();
    for (std::int64_t at = 0;;) {
      auto b = exporter::ReadBatch(db.log(), at, batch);
      if (!b) die("read: " + b.error().message);
      if (b->lines.empty()) break;
      bodies.push_back(exporter::EncodeBody(b->lines));
      keys.push_back(b->last_id);
      at = b->end;
    }
    batches = static_cast<std::int64_t>(bodies.size());
    read_seconds = seconds_since(reading);
    // What storing the cursor once per batch costs on this disk.
    const auto storing = SteadyClock::now();
    for (std::int64_t i = 0; i < batches; ++i)
      if (!db.console->SetExportCursor("bench-probe", i, i + 1, system_now())) die("store the cursor");
    store_seconds = seconds_since(storing);
    best_sink = std::min(best_sink, curl_seconds(bodies, keys, site->url("/sink"), site->ca_file(), credential, scratch));

    auto start = SteadyClock::now();
    std::int64_t sent = 0;
    for (;;) {
      auto pass = x.Pass({});
      if (!pass) die("pass: " + pass.error().message);
      sent += static_cast<std::int64_t>(pass->sent);
      if (!pass->backlog) break;
    }
    best_exporter = std::min(best_exporter, seconds_since(start));
    if (sent != events) die("exported " + std::to_string(sent) + " of " + std::to_string(events));
    // After the exporter, so that any cost of bodies the simulator has seen before falls on curl.
    best_curl =
        std::min(best_curl, curl_seconds(bodies, keys, site->url("/v1/events"), site->ca_file(), credential, scratch));
  }

  // Lag at a steady rate, the export loop running as in the server (2 s between idle passes).
  Database db(scratch + "/lag");
  exporter::StoreCursors cursors(*db.console);
  exporter::Exporter x = exporter_for(db, cursors);
  std::mutex mu;
  std::deque<std::pair<std::int64_t, SteadyClock::time_point>> appended;  // end offset, when
  std::int64_t size = 0;
  std::jthread run([x](std::stop_token stop) { x.Run(stop); });
  const auto begin = SteadyClock::now();
  const auto tick = std::chrono::milliseconds(10);
  const std::int64_t per_tick = std::max<std::int64_t>(1, rate / 100);
  std::jthread appender([&](std::stop_token stop) {
    std::int64_t n = 1;
    for (auto next = begin; !stop.stop_requested(); next += tick) {
      std::this_thread::sleep_until(next);
      append(db.log(), n, per_tick);
      n += per_tick;
      std::lock_guard lock(mu);
      size = static_cast<std::int64_t>(std::filesystem::file_size(db.log()));
      appended.emplace_back(size, SteadyClock::now());
    }
  });
  double max_lag = 0, sum_lag = 0;
  std::int64_t samples = 0;
  while (seconds_since(begin) < static_cast<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto cursor = db.console->ExportCursor(exporter::kSink);
    if (!cursor) continue;
    std::lock_guard lock(mu);
    // The oldest append not yet wholly exported.
    while (!appended.empty() && appended.front().first <= *cursor) appended.pop_front();
    double lag = appended.empty() ? 0 : seconds_since(appended.front().second);
    max_lag = std::max(max_lag, lag);
    sum_lag += lag;
    ++samples;
  }
  appender.request_stop();
  appender.join();
  run.request_stop();
  run.join();

  const double ratio = best_curl / best_exporter;
  std::printf("bench_exporter: drain %lld events in %lld batches over loopback TLS, best of %lld\n",
              static_cast<long long>(events), static_cast<long long>(batches), static_cast<long long>(rounds));
  std::printf("curl posting the bodies to nginx 204 (HTTP/1.1): %8.0f events/s\n", static_cast<double>(events) / best_sink);
  std::printf("curl posting them to the collector sim         : %8.0f events/s\n", static_cast<double>(events) / best_curl);
  std::printf("exporter to the collector sim, cursor stored  : %8.0f events/s\n", static_cast<double>(events) / best_exporter);
  std::printf("  of which reading and checking the log %.2f s, storing the cursor %.2f s (one commit a batch)\n",
              read_seconds, store_seconds);
  std::printf("drain ratio %.2f (goal >= 0.70): %s\n", ratio, verdict(ratio >= 0.7));
  std::printf("lag at %lld events/s for %lld s: mean %.2f s, max %.2f s (goal max < 5 s): %s\n",
              static_cast<long long>(rate), static_cast<long long>(seconds), samples ? sum_lag / samples : 0.0, max_lag,
              verdict(max_lag < 5));
  site.reset();
  sim.reset();
  return 0;
}
