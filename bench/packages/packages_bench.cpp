// A package pull from the simulated registry behind the TLS proxy, streamed by the console's
// client into the blob store (hashed on the way, stored durably), against
// `curl -o file && openssl dgst -sha256 file` of the same URL in the same run (best of each
// over the rounds, alternating): throughput ratio (goal >= 0.9) and the growth of this
// process's peak RSS over the pulls (goal < 16 MiB).
//
//   bench_packages [-size-mib 256] [-rounds 3]     (nginx, openssl and curl must be installed)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "packages/client.hpp"
#include "packages/registry_site.hpp"
#include "platform/crypto.hpp"
#include "platform/flags.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/json.hpp"

using namespace vost;
using Clock = std::chrono::steady_clock;
using vost::testing::RegistrySite;

namespace {

using bench::die;
using bench::make_file;
using bench::seconds_since;
using bench::status_kib;

double reference_seconds(const std::string& url, const std::string& ca, const std::string& file,
                         const std::string& digest) {
  const std::string script = "curl -s -f -o \"$3\" --cacert \"$2\" -H \"Authorization: token $4\" "
                             "-H 'Accept: application/octet-stream' \"$1\" && openssl dgst -sha256 \"$3\"";
  auto start = Clock::now();
  auto r = vost::testing::run("/bin/bash", {"-c", script, "reference", url, ca, file, RegistrySite::kToken});
  double s = seconds_since(start);
  if (r.status != 0) die("curl or openssl failed with status " + std::to_string(r.status) + ": " + r.err);
  if (r.out.find(digest) == std::string::npos) die("openssl dgst gave another digest: " + r.out);
  std::filesystem::remove(file);
  return s;
}

double pull_seconds(const packages::Client& client, const std::string& version, const std::string& digest) {
  auto start = Clock::now();
  auto pulled = client.Pull({}, {.Package = RegistrySite::kPackage, .Version = version,
                                 .Filename = RegistrySite::artifact_name(version),
                                 .Manifest = RegistrySite::kManifest, .SHA256 = digest});
  double s = seconds_since(start);
  if (!pulled) die("pull: " + pulled.error().message);
  std::filesystem::remove(pulled->ArtifactPath);  // the next round downloads again
  return s;
}

const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  flags::FlagSet fs("bench_packages");
  std::int64_t size_mib = 256, rounds = 3;
  fs.integer("size-mib", &size_mib, 256, "artifact size in MiB");
  fs.integer("rounds", &rounds, 3, "pulls with each client");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.parse(args, std::cerr)) return 2;
  if (size_mib < 1 || size_mib > 512 || rounds < 1) die("-size-mib must lie in 1..512 and -rounds be positive");
  for (const char* tool : {"/usr/bin/curl", "/usr/bin/openssl"})
    if (::access(tool, X_OK) != 0) die(std::string(tool) + " is not installed (run scripts/setup)");

  std::string why;
  auto site = RegistrySite::start(why);
  if (!site) die(why);
  site->trust();
  const std::string version = "9.0.0";
  const std::string dir = site->packages() + "/" + RegistrySite::kOwner + "/" + RegistrySite::kPackage + "/" + version;
  std::filesystem::create_directories(dir);
  const std::string digest = make_file(dir + "/" + RegistrySite::artifact_name(version), size_mib << 20);
  site->put(version, RegistrySite::kManifest, json::encode(RegistrySite::manifest_for(version, digest)));
  const std::string url = site->base_url() + "/api/packages/" + RegistrySite::kOwner + "/generic/" +
                          RegistrySite::kPackage + "/" + version + "/" + RegistrySite::artifact_name(version);

  // Both write beside each other on the same file system.
  const std::string scratch = std::filesystem::path(site->packages()).parent_path() / "bench";
  const std::string root = scratch + "/cas";
  std::filesystem::create_directories(root);
  ::chmod(scratch.c_str(), 0700);
  ::chmod(root.c_str(), 0700);
  httpclient::Client http;
  const packages::Client client{.BaseURL = site->base_url(), .Owner = RegistrySite::kOwner,
                                .TokenFile = site->token_file(), .Root = root, .HTTP = &http};
  // Warm the connection and the trust store so that the rounds measure the transfer.
  if (auto warm = http.fetch({.url = site->base_url() + "/"}); !warm) die("warm-up: " + warm.error().message);
  const long rss_before = status_kib("VmRSS");
  double best_reference = 1e9, best_pull = 1e9;
  for (std::int64_t r = 0; r < rounds; ++r) {
    best_reference = std::min(best_reference, reference_seconds(url, site->ca_file(), scratch + "/artifact", digest));
    best_pull = std::min(best_pull, pull_seconds(client, version, digest));
  }
  const long growth_kib = status_kib("VmHWM") - rss_before;

  const double mib = static_cast<double>(size_mib);
  const double ratio = best_reference / best_pull;
  const double growth_mib = static_cast<double>(growth_kib) / 1024.0;
  std::printf("bench_packages: %lld MiB package pulled over loopback TLS, best of %lld\n",
              static_cast<long long>(size_mib), static_cast<long long>(rounds));
  std::printf("curl -o file && openssl dgst -sha256 : %8.1f MiB/s\n", mib / best_reference);
  std::printf("packages::Client::Pull into the store : %8.1f MiB/s\n", mib / best_pull);
  std::printf("throughput ratio %.2f (goal >= 0.90): %s\n", ratio, verdict(ratio >= 0.9));
  std::printf("peak RSS growth %.1f MiB (goal < 16 MiB): %s\n", growth_mib, verdict(growth_mib < 16));
  return 0;
}
