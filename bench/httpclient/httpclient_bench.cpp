// The HTTPS client downloading a large file from nginx over loopback TLS into a SHA-256 sink,
// against `curl -s -o /dev/null` of the same URL in the same run (best of each over the
// rounds, alternating): throughput ratio (goal >= 0.8) and the growth of this process's
// peak RSS over the client's downloads (goal < 16 MiB).
//
//   bench_httpclient [-size-mib 512] [-rounds 3]        (nginx, openssl and curl must be installed)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "httpclient/tls_site.hpp"
#include "platform/crypto.hpp"
#include "platform/flags.hpp"
#include "platform/httpclient/client.hpp"

using namespace vost;
using Clock = std::chrono::steady_clock;

namespace {

using bench::die;
using bench::make_file;
using bench::seconds_since;
using bench::status_kib;

double curl_seconds(const std::string& url, const std::string& ca) {
  auto start = Clock::now();
  auto r = testing::run("/usr/bin/curl", {"-s", "-f", "-o", "/dev/null", "--cacert", ca, url});
  double s = seconds_since(start);
  if (r.status != 0) die("curl failed with status " + std::to_string(r.status) + ": " + r.err);
  return s;
}

double client_seconds(const httpclient::Client& client, const std::string& url, std::int64_t size,
                      const std::string& digest) {
  crypto::Sha256 h;
  auto start = Clock::now();
  auto res = client.send({.url = url}, [&](std::string_view piece) -> Status {
    h.update(piece);
    return {};
  }, {.max_body = static_cast<std::uint64_t>(size)});
  double s = seconds_since(start);
  if (!res) die("download: " + res.error().message);
  if (res->status != 200 || res->body_bytes != static_cast<std::uint64_t>(size) || h.finish_hex() != digest)
    die("download: " + res->status_line() + ", " + std::to_string(res->body_bytes) + " bytes, digest differs");
  return s;
}

const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  flags::FlagSet fs("bench_httpclient");
  std::int64_t size_mib = 512, rounds = 3;
  fs.integer("size-mib", &size_mib, 512, "download size in MiB");
  fs.integer("rounds", &rounds, 3, "downloads with each client");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.parse(args, std::cerr)) return 2;
  if (size_mib < 1 || rounds < 1) die("-size-mib and -rounds must be positive");
  if (::access("/usr/bin/curl", X_OK) != 0) die("/usr/bin/curl is not installed (run scripts/setup)");

  std::string why;
  // Larger output buffers keep nginx, one process here, from being what both clients wait for.
  auto site = testing::TlsSite::start("    output_buffers 2 1m;\n", why);
  if (!site) die(why);
  ::setenv("SSL_CERT_FILE", site->ca_file().c_str(), 1);
  const std::int64_t size = size_mib << 20;
  const std::string digest = make_file(site->www() + "/artifact.bin", size);
  const std::string url = site->url("/artifact.bin");

  httpclient::Client client;
  // Warm the connection and the trust store so that the rounds measure the transfer.
  if (auto warm = client.fetch({.url = site->url("/missing")}); !warm) die("warm-up: " + warm.error().message);
  const long rss_before = status_kib("VmRSS");
  double best_curl = 1e9, best_client = 1e9;
  for (std::int64_t r = 0; r < rounds; ++r) {
    best_curl = std::min(best_curl, curl_seconds(url, site->ca_file()));
    best_client = std::min(best_client, client_seconds(client, url, size, digest));
  }
  const long growth_kib = status_kib("VmHWM") - rss_before;

  const double mib = static_cast<double>(size_mib);
  const double ratio = best_curl / best_client;
  const double growth_mib = static_cast<double>(growth_kib) / 1024.0;
  std::printf("bench_httpclient: %lld MiB over loopback TLS, best of %lld\n", static_cast<long long>(size_mib),
              static_cast<long long>(rounds));
  std::printf("curl -s -o /dev/null  : %8.1f MiB/s\n", mib / best_curl);
  std::printf("httpclient + SHA-256  : %8.1f MiB/s\n", mib / best_client);
  std::printf("throughput ratio %.2f (goal >= 0.80): %s\n", ratio, verdict(ratio >= 0.8));
  std::printf("peak RSS growth %.1f MiB (goal < 16 MiB): %s\n", growth_mib, verdict(growth_mib < 16));
  return 0;
}
