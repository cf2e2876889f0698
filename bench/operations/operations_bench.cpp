// Execute of an approved activation against a bare Client::Activate of the same artifact,
// both against the same simulated host over SSH (tools/ssh-sim, no root), side by side:
//   bench_operations [-size-mib 256] [-rounds 3]
// Execute adds the store reads, three observations, the finishing transition with its audit
// and three durable events to the transfer. Goal: throughput ratio >= 0.9.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "eventstream/log.hpp"
#include "host/simulated_host.hpp"
#include "operations/coordinator.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"
#include "store/store.hpp"
#include "web/authsqlite/store.hpp"

namespace {

using namespace vost;
using Steady = std::chrono::steady_clock;

// The single target the simulated host is started with; the staged configuration, the candidate,
// the inventory, every Activate and every Observe all name this same target.
constexpr const char* kTarget = "bench-staging";
constexpr const char* kOperator = "operator-bench-0001";

// Every failure ends the run with status 1, so the bench never prints throughput from a partial
// run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_operations: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result type R that converts to bool and has error().message and value_type: on error
// it dies with the label and the message, otherwise it moves the value out, or returns nothing
// when value_type is void.
template <class R>
auto must(R r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// Uses the steady clock, so a change of the system clock during a round cannot distort the
// measured seconds.
double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// A pseudo-random artifact, so that nothing along the way compresses it; gives its digest.
std::string make_artifact(const std::string& path, std::int64_t mib) {
  // O_TRUNC makes a rerun into an existing path overwrite the file instead of appending to it.
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) die("cannot create " + path);
  // One 1 MiB buffer is refilled for every MiB, so the file never repeats a block.
  std::string chunk(1 << 20, '\0');
  // Seed of a xorshift generator; it must be nonzero, since xorshift from zero stays zero forever.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  crypto::Sha256 hash;
  for (std::int64_t i = 0; i < mib; ++i) {
    // Fills the chunk eight bytes at a time; 1 << 20 is a multiple of 8, so the whole chunk is
    // covered.
    for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
      // One xorshift64 step, with shifts of 13, 7 and 17.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + j, &x, 8);
    }
    // Hashes exactly the bytes written, so the returned digest matches the file that both
    // activation paths transfer and verify.
    hash.update(chunk);
    // A short write aborts the run, because a truncated file would no longer match the digest.
    if (::write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) die("write artifact");
  }
  return hash.finish_hex();
}

// An activation as Approve leaves it: executing, its payload frozen from the host's state.
std::string approved(store::Store& store, const store::Candidate& cand, const host::Snapshot& seen, int round) {
  // One timestamp serves the operation's times, both audits and the payload's expiry, which is at
  // + kWindow.
  Time at = system_now();
  // The release and configuration fields come from the Observe taken in main just before this
  // call, outside the timed part of the round.
  approval::Payload p{approval::kSchemaVersion, std::string(43, 'n'), kOperator, "activate", kTarget, "staging",
                      cand.Host, cand.Service, cand.Digest, cand.ConfigurationDigest, seen.ActiveRelease,
                      seen.PreviousRelease, seen.ActiveConfigurationDigest, seen.PreviousConfigurationDigest,
                      at + approval::kWindow};
  // One id per round, so every round creates a new operation in the fresh database.
  std::string id = "bench-op-" + std::to_string(round);
  store::Operation op{id, kOperator, "activate", kTarget, "staging", cand.Host, cand.Service, cand.Digest,
                      cand.ConfigurationDigest, "pending", "", p.Encode(), at, p.ExpiresAt, at};
  // Audit ids combine the operation id with the action, so they stay distinct across steps and
  // rounds.
  auto audit = [&](const char* action) {
    return store::Audit{id + "-" + action, kOperator, action, "operation", id, "bench", at};
  };
  // Creation must come before StartOperation, which moves the same id on from "pending".
  must(store.CreateOperation(op, audit("operation.request")), "create operation");
  must(store.StartOperation(id, kOperator, at, audit("operation.start")), "start operation");
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t mib = 256, rounds = 3;
  flags::FlagSet fs("bench_operations");
  fs.integer("size-mib", &mib, 256, "artifact size in MiB");
  fs.integer("rounds", &rounds, 3, "rounds of each");
  auto rest = fs.parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  // Rejects unparsable flags, leftover arguments and non-positive sizes with status 2, before
  // anything is started.
  if (!rest || !rest->empty() || mib < 1 || rounds < 1) return 2;
  // Unavailable returns a reason, and an empty result means the simulated host can run.
  if (auto why = testing::SimulatedHost::Unavailable(); !why.empty()) die(why);

  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory.
  char tmpl[] = "/var/tmp/vost-bench-operations-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  std::string dir = tmpl;
  auto sim = must(testing::SimulatedHost::Start({.targets = {{kTarget, "bench"}}}), "start simulated host");
  const inventory::Host& h = sim->host();
  host::Client client;

  // The configuration digest is the SHA-256 of exactly this text. The candidate and every bare
  // Activate carry this same digest.
  std::string document = std::string("{\"schema_version\":1,\"target_id\":\"") + kTarget +
                         "\",\"service_spec\":{\"schema_version\":2,\"service\":{\"name\":\"bench\"},\"build\":{},"
                         "\"deployment\":{}},\"environment\":{},\"secret_references\":null}";
  std::string config = crypto::sha256_hex(document);
  // Every call gets its own fresh ten-minute deadline, not one shared by the whole run.
  auto later = [] { return sshclient::deadline_in(std::chrono::minutes(10)); };
  // Staged once, before any round; both paths then activate against this same configuration.
  must(client.StageConfiguration({}, later(), h, kTarget,
                                 "{\"document\":" + document + ",\"configuration_sha256\":\"" + config + "\"}"),
       "stage configuration");
  std::string path = dir + "/bench-1.0.0.tar.gz";
  std::string digest = make_artifact(path, mib);

  std::string database = dir + "/console.db";
  // Both stores open the same database file, and they stay open until the end of main.
  auto accounts = must(authsqlite::Open(database), "open account store");
  auto store = must(store::Open(database), "open console store");
  // The candidate ties the artifact's path and digest and the configuration digest to the target
  // and the host's id. approved copies these fields into each operation.
  store::Candidate cand{"cand-bench", kTarget, h.id, "bench", "bench", "1.0.0", "bench-1.0.0.tar.gz", digest,
                        config, path, "{}", false, system_now()};
  must(store->SaveCandidate(cand, {"audit-cand", kOperator, "candidate.stage", "candidate", cand.ID, "b", system_now()}),
       "save candidate");

  inventory::Inventory inv;
  inv.hosts.push_back(h);
  inventory::Target target;
  target.id = kTarget;
  target.host_id = h.id;
  target.service = "bench";
  target.environment = "staging";
  inv.targets.push_back(target);
  // The coordinator gets the store, the one-host inventory, a ClientHosts over the same client the
  // bare path uses, and an event log in the same database.
  operations::Coordinator c;
  c.Store = store.get();
  c.Inventory = &inv;
  c.Hosts = std::make_shared<operations::ClientHosts>(client);
  c.Events = std::make_shared<eventstream::Log>(eventstream::Log::ForDatabase(database));

  double bare = 0, coordinated = 0;
  // Each round runs both, in alternating order, so that neither always meets the other's
  // writeback on the host side.
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      // Alternation: in round 0, turn 0 is bare and turn 1 is Execute; in round 1, turn 0 is
      // Execute and turn 1 is bare; and so on.
      if ((turn == 0) == (r % 2 == 0)) {
        auto start = Steady::now();
        must(client.Activate({}, later(), h, kTarget, "bench", path, digest, config, false), "bare activation");
        bare += seconds_since(start);
        continue;
      }
      // Observing anew each round lets the payload reflect the activation the previous turn left
      // on the host.
      auto seen = must(client.Observe({}, h, kTarget), "observe");
      std::string id = approved(*store, cand, seen, r);
      auto start = Steady::now();
      // Only Execute is timed; creating and starting the operation happen before the clock starts.
      must(c.Execute({}, id), "execute");
      coordinated += seconds_since(start);
      // Success is judged by the stored status, not only by Execute returning without error.
      if (store->Operation(id)->Status != "succeeded") die("execution did not succeed");
    }
  }
  // What Execute adds beside the transfer: mostly its three observations.
  auto start = Steady::now();
  // Three observations, averaged below, to match the three that Execute makes.
  for (int i = 0; i < 3; ++i) must(client.Observe({}, h, kTarget), "observe");
  double observe = seconds_since(start) / 3;
  // Total MiB moved by each path: for example 256 MiB over 3 rounds is 768 MiB.
  double size = static_cast<double>(mib) * rounds;
  std::printf("activation of %lld MiB, %lld rounds\n", static_cast<long long>(mib), static_cast<long long>(rounds));
  std::printf("Client::Activate:      %7.1f MiB/s\n", size / bare);
  // Both paths move the same size, so bare / coordinated is the ratio of their throughputs; for
  // example 6.0 s bare against 6.5 s coordinated gives 0.92.
  std::printf("Coordinator::Execute:  %7.1f MiB/s  ratio %.2f  goal >= 0.90\n", size / coordinated, bare / coordinated);
  std::printf("per activation: transfer %.2f s, Execute %.2f s; one observation %.3f s\n", bare / rounds,
              coordinated / rounds, observe);

  // Closes the stores and stops the simulated host before removing the directory that holds the
  // database and the artifact.
  store->Close();
  accounts->Close();
  sim.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
