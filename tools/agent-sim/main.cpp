// vost-agent-sim: a stand-in for the host agent, keeping its state in a directory. It speaks
// the agent's contract exactly, so the console's tests meet what a real host would say.
//
// Over SSH it is the forced command of the observe and deploy accounts and takes its words
// from SSH_ORIGINAL_COMMAND (role from -role or the login name: observe runs only the
// vost-observe-v1 commands, deploy only vost-config-v1, vost-receive-v1 and
// vost-control-v1). Locally it takes its words as arguments:
//   vost-agent-sim version
//   vost-agent-sim build-plan -project FILE -profile FILE
//   vost-agent-sim -state DIR init -target ID -service NAME
//   vost-agent-sim -state DIR fault NAME [VALUE]      set a fault (NAME may be SCOPE/NAME)
//   vost-agent-sim -state DIR fault -clear NAME       remove one
//   vost-agent-sim -state DIR fault -clear-all        remove every fault
// The state folder may also come from VOST_AGENT_SIM_STATE.
//
// State: targets/<id>.json (service, active and previous release and configuration digest),
// configurations/<digest>.json (each staged revision as received), releases/<id>/sha256-<hex>
// (received artifacts), targets/<id>.last-header.json (the last receive header), faults/.
//
// Staging recomputes the SHA-256 of the document's canonical form and refuses a revision
// whose configuration_sha256 differs, or that names another target or service.
//
// Faults are files under <state>/faults/. A fault applies to every command, or only within
// its scope: faults/<scope>/<name>, where the scope is a command word ("vost-receive-v1") or
// a target id (commands whose words name that target). A target's fault beats a command
// word's, which beats an unscoped one. Unknown names are refused when set.
//   slow              sleep VALUE seconds (fractions allowed) before answering
//   slow-when-active  observe: VALUE "SECONDS SUFFIX": sleep before answering while the active
//                     release ends with SUFFIX (a check after a change hangs, the one before not)
//   exit              VALUE "<status> <message>": write the message to stderr, exit with status
//   empty-output      exit 0 without writing anything
//   oversized         answer with 2 MiB of JSON instead
//   unsettled         observe: consistent=false, disposition VALUE (default "reconciling")
//   disposition       observe: consistent=true with disposition VALUE (default "degraded")
//   drift             observe: a fresh active release on every observation
//   active-release    observe: VALUE as the active release
//   rollback-blocked  observe: rollback_blocked with reason VALUE; roll-backs are refused
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/receive.hpp"
#include "host/replies.hpp"
#include "inventory/inventory.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "revision.hpp"

namespace bj = boost::json;
using namespace vost;

namespace {

// Simulates a host agent whose whole state lives in files under a state folder. main reads the
// flags, then takes its words from SSH_ORIGINAL_COMMAND or, failing that, from the arguments.
// Local setup words (version, build-plan, init, fault) are handled directly; everything else goes
// to Agent::run, which checks the command against the role, applies any faults, and runs one
// observe, stage, receive or roll-back handler. The handlers take a shared or exclusive flock on
// the state folder's lock file before reading or rewriting a target's state file, so that
// concurrent invocations see whole updates. Every error is thrown as a Failure and reported by
// main on stderr with its exit status.
struct Failure {
  std::string message;
  int status = 1;
};

// Throwing instead of exiting lets open descriptors, including a held lock, be released by their
// destructors before main prints the message.
[[noreturn]] void die(const std::string& message, int status = 1) { throw Failure{message, status}; }

// Unwraps a result, or fails with the given context in front of the library's message.
template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
  return std::move(*r);
}
void must(Status s, const std::string& what) {
  if (!s) die(what + ": " + s.error().message);
}

// Loops over partial writes and retries on EINTR. Any other error, or a write of zero bytes, exits
// with status 1 and no message.
void write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every JSON answer is one encoded value followed by a newline.
void answer(const bj::value& v) { write_out(json::encode(v) + "\n"); }

// Reads exactly n bytes of stdin; fewer is an error.
std::string read_exact(std::size_t n, const std::string& what) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(0, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of input or a read error before n bytes fails the command with the given description.
    if (r <= 0) die(what + " ended early");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Reads a single byte. Only a clean end of input passes; any data, or a read error, fails. This
// makes a peer's extra bytes a refusal rather than something silently ignored.
void expect_end_of_input() {
  char c;
  for (;;) {
    ssize_t r = ::read(0, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) die("unexpected data after the input");
    return;
  }
}

std::string read_frame(std::size_t max, const std::string& what) {
  auto head = read_exact(4, what + " frame");
  // A 4-byte big-endian length: bytes 00 00 01 00 give 256.
  std::size_t n = (std::size_t(std::uint8_t(head[0])) << 24) | (std::size_t(std::uint8_t(head[1])) << 16) |
                  (std::size_t(std::uint8_t(head[2])) << 8) | std::size_t(std::uint8_t(head[3]));
  // A zero length is refused as well as one over the caller's limit.
  if (n == 0 || n > max) die(what + " frame length is out of bounds");
  return read_exact(n, what);
}

// Runs one agent command. run records the command word and the target it names before any fault is
// looked up, because fault scopes depend on both.
class Agent {
 public:
  Agent(std::string state, std::string role) : state_(std::move(state)), role_(std::move(role)) {}

  int run(const std::vector<std::string>& words);

 private:
  std::string path(std::string_view rel) const { return files::join(state_, rel); }
  std::string target_file(const std::string& id) const { return path("targets/" + id + ".json"); }

  // Looks for the named fault scoped to the target first, then to the command word, then unscoped;
  // the first file that can be read wins. Trailing newlines and spaces are trimmed, so an empty
  // fault file yields a present, empty value rather than no value.
  std::optional<std::string> fault(std::string_view name) const {
    std::vector<std::string> places;
    if (!target_.empty()) places.push_back("faults/" + target_ + "/" + std::string(name));
    places.push_back("faults/" + command_ + "/" + std::string(name));
    places.push_back("faults/" + std::string(name));
    for (const auto& rel : places) {
      auto bytes = files::read_bounded(path(rel), 65536);
      if (bytes) {
        while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == ' ')) bytes->pop_back();
        return *bytes;
      }
    }
    return std::nullopt;
  }

  // Creates the lock file if it can, and otherwise opens an existing one read-only. If neither
  // works the command runs unlocked. flock blocks until granted, and the lock lasts until lock_ is
  // reset or the process exits.
  void lock(bool exclusive) {
    lock_.reset(::open(path("lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_) lock_.reset(::open(path("lock").c_str(), O_RDONLY | O_CLOEXEC));
    if (lock_) ::flock(lock_.get(), exclusive ? LOCK_EX : LOCK_SH);
  }

  bj::object load_target(const std::string& id) const {
    // The ID is checked with inventory::IsIdentifier before it becomes part of a file path.
    if (!inventory::IsIdentifier(id)) die("target ID is invalid");
    auto bytes = files::read_bounded(target_file(id), 1 << 20);
    if (!bytes) die("target " + id + " is not managed here");
    auto v = must(json::parse(*bytes), "target state");
    if (!v.is_object()) die("target state is not an object");
    return v.get_object();
  }
  void save_target(const std::string& id, const bj::object& o) const {
    // Written atomically, so a concurrent shared-lock reader sees either the old state or the new
    // one.
    must(files::write_atomic(target_file(id), json::encode(o) + "\n", 0644), "save target state");
  }
  // A missing or non-string member reads as an empty string, so absent releases and digests behave
  // as "".
  static std::string text(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }

  // Like a real agent cut off mid-command, stop once nobody reads the answer any more.
  static void hang(double seconds) {
    // Waits on stdout in slices of at most one second and exits 1 as soon as poll reports an error
    // or hangup. Rounding up keeps a sub-millisecond remainder from ending the wait early; a value
    // of 0.25 gives one poll of 250 ms.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd out{1, 0, 0};
      int n = ::poll(&out, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (n > 0 && (out.revents & (POLLERR | POLLHUP))) std::exit(1);
    }
  }

  // The faults are checked in a fixed order: slow first, so a delay can precede an exit, empty
  // output or oversized answer set for the same command.
  void apply_common_faults() {
    if (auto slow = fault("slow")) hang(std::atof(slow->c_str()));
    if (auto exit = fault("exit")) {
      // atoi reads the leading number; a value with no number, or with status 0, still exits with
      // 1, so a simulated failure never looks like success.
      int status = std::atoi(exit->c_str());
      auto space = exit->find(' ');
      // The message is everything after the first space, or a fixed text when the value has no
      // space.
      std::cerr << (space == std::string::npos ? std::string("simulated failure") : exit->substr(space + 1)) << "\n";
      std::exit(status == 0 ? 1 : status);
    }
    if (fault("empty-output")) std::exit(0);
    if (fault("oversized")) {
      std::string pad(2 * 1024 * 1024, 'x');
      write_out("{\"pad\":\"" + pad + "\"}\n");
      std::exit(0);
    }
  }

  void observe_state(const std::string& id);
  void observe_configuration(const std::string& id);
  void stage(const std::string& id);
  void receive();
  void rollback(const std::string& id);

  std::string state_;
  std::string role_;
  std::string command_;
  std::string target_;  // the target the command's words name, if any
  files::Fd lock_;
};

// Takes a shared lock, so several observations can run at once but none overlaps a stage, receive
// or roll-back.
void Agent::observe_state(const std::string& id) {
  lock(false);
  auto t = load_target(id);
  if (auto when = fault("slow-when-active")) {
    // The value is "SECONDS SUFFIX", split at the first space; with no space the fault has no
    // effect.
    auto space = when->find(' ');
    if (space != std::string::npos && text(t, "active_release").ends_with(when->substr(space + 1)))
      hang(std::atof(when->substr(0, space).c_str()));
  }
  bj::object state;
  state["active_release"] = text(t, "active_release");
  state["previous_release"] = text(t, "previous_release");
  state["active_configuration_digest"] = text(t, "active_configuration_digest");
  state["previous_configuration_digest"] = text(t, "previous_configuration_digest");
  auto blocked = fault("rollback-blocked");
  state["rollback_blocked"] = blocked.has_value();
  state["rollback_block_reason"] = blocked.value_or("");
  // drift is applied after active-release, so when both are set drift wins.
  if (auto release = fault("active-release")) state["active_release"] = *release;
  if (fault("drift")) {
    auto token = must(random_token(Random(system_random), 32), "random");
    // A random token's digest under the target's release folder gives a different active release
    // on every call.
    state["active_release"] = path("releases/" + id + "/sha256-" + crypto::sha256_hex(token));
  }
  auto unsettled = fault("unsettled");
  auto disposition = fault("disposition");
  bj::object out;
  out["target_id"] = id;
  out["consistent"] = !unsettled.has_value();
  // unsettled takes precedence over disposition, and an empty value falls back to each fault's
  // default.
  if (unsettled) out["disposition"] = unsettled->empty() ? "reconciling" : *unsettled;
  else if (disposition) out["disposition"] = disposition->empty() ? "degraded" : *disposition;
  else out["disposition"] = "settled";
  out["state"] = std::move(state);
  answer(out);
}

void Agent::observe_configuration(const std::string& id) {
  lock(false);
  auto t = load_target(id);
  std::string digest = text(t, "active_configuration_digest");
  // The revision of the active digest is read as it was stored; a missing file means no such
  // configuration was ever staged or written by init.
  auto revision = files::read_bounded(path("configurations/" + digest + ".json"), 2 << 20);
  if (!revision) die("active configuration is unavailable");
  auto document = must(host::RawMember(*revision, "document"), "configuration");
  auto spec = must(host::RawMember(document, "service_spec"), "configuration");
  // service_spec is copied as raw bytes taken from the stored revision rather than re-encoded.
  write_out("{\"target_id\":" + json::quote(id) + ",\"configuration_sha256\":" + json::quote(digest) +
            ",\"service_spec\":" + std::string(spec) + "}\n");
}

void Agent::stage(const std::string& id) {
  // The frame and the end of input are read before the lock is taken, so the exclusive lock is
  // never held while waiting on the peer.
  auto bytes = read_frame(1 << 20, "configuration");
  expect_end_of_input();
  lock(true);
  auto t = load_target(id);
  auto revision = must(agentsim::DecodeRevision(bytes), "stage");
  // The decoded revision must name this target and the target's recorded service.
  if (revision.target_id != id) die("configuration revision is for another target");
  if (revision.service != text(t, "service")) die("configuration revision is for another service");
  // Stored under its own digest, so staging the same revision again rewrites the same file.
  must(files::write_atomic(path("configurations/" + revision.digest + ".json"), bytes, 0644), "store configuration");
  bj::object out;
  out["target_id"] = id;
  out["staged"] = true;
  out["configuration_sha256"] = revision.digest;
  answer(out);
}

void Agent::receive() {
  auto bytes = read_frame(host::max_receive_header_bytes, "receive header");
  auto v = must(json::parse(bytes), "receive header");
  auto fields = must(json::Fields::of(v), "receive header");
  host::ReceiveHeader h;
  // These members are reset before parsing, so their checked values come from the header and not
  // from the struct's initial state.
  h.protocol.clear();
  h.activate = false;
  must(fields.text("protocol", h.protocol), "receive header");
  must(fields.text("target_id", h.target_id), "receive header");
  must(fields.text("service", h.service), "receive header");
  must(fields.text("artifact_name", h.artifact_name), "receive header");
  must(fields.integer("size", h.size), "receive header");
  must(fields.text("sha256", h.sha256), "receive header");
  must(fields.text("approved_sha256", h.approved_sha256), "receive header");
  must(fields.text("configuration_sha256", h.configuration_sha256), "receive header");
  must(fields.boolean("activate", h.activate), "receive header");
  must(fields.boolean("approve_forward_only", h.approve_forward_only), "receive header");
  must(fields.finish(), "receive header");
  must(host::CheckReceiveHeader(h), "receive header");

  // The exclusive lock is taken after the header is checked and held while the artifact streams in
  // and the state is rewritten.
  lock(true);
  auto t = load_target(h.target_id);
  if (text(t, "service") != h.service) die("service does not match the target");
  // A receive needs its configuration to have been staged first.
  if (!files::examine(path("configurations/" + h.configuration_sha256 + ".json")))
    die("configuration " + h.configuration_sha256 + " is not staged");

  std::string dir = path("releases/" + h.target_id);
  ::mkdir(dir.c_str(), 0755);
  // The artifact is written under a temporary name and moved into place only after its digest
  // matches, so a release file is never left half-written or unverified.
  std::string incoming = files::join(dir, ".incoming-" + std::to_string(::getpid()));
  files::Fd out(::open(incoming.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) die("cannot store the release");
  crypto::Sha256 hasher;
  std::string buffer(256 * 1024, '\0');
  // Exactly the header's size is read, in chunks of at most 256 KiB, and hashed as it is written
  // out.
  auto left = static_cast<std::uint64_t>(h.size);
  while (left > 0) {
    ssize_t n = ::read(0, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(incoming.c_str());
      die("artifact ended early");
    }
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
      ssize_t w = ::write(out.get(), buffer.data() + off, static_cast<std::size_t>(n) - off);
      if (w <= 0) {
        ::unlink(incoming.c_str());
        die("cannot store the release");
      }
      off += static_cast<std::size_t>(w);
    }
    left -= static_cast<std::uint64_t>(n);
  }
  expect_end_of_input();
  if (hasher.finish_hex() != h.sha256) {
    ::unlink(incoming.c_str());
    die("artifact digest does not match the header");
  }
  std::string release = files::join(dir, "sha256-" + h.sha256);
  // The release file is named by its SHA-256, so receiving the same artifact again replaces a file
  // with identical bytes.
  if (::rename(incoming.c_str(), release.c_str()) != 0) die("cannot store the release");

  // The current active release and configuration become the previous ones. The state keeps a
  // single previous slot, so any older release drops out.
  t["previous_release"] = text(t, "active_release");
  t["active_release"] = release;
  t["previous_configuration_digest"] = text(t, "active_configuration_digest");
  t["active_configuration_digest"] = h.configuration_sha256;
  save_target(h.target_id, t);
  // The last header is kept byte for byte, as it arrived.
  must(files::write_atomic(path("targets/" + h.target_id + ".last-header.json"), bytes, 0644), "record header");

  bj::object reply;
  reply["target_id"] = h.target_id;
  reply["activated"] = true;
  reply["active_release"] = release;
  answer(reply);
}

// Swaps the active and previous release and configuration. With active B and previous A the result
// is active A and previous B, so a second roll-back returns to B.
void Agent::rollback(const std::string& id) {
  lock(true);
  auto t = load_target(id);
  if (auto reason = fault("rollback-blocked")) die("rollback is blocked: " + *reason);
  if (text(t, "previous_release").empty()) die("no previous release to roll back to");
  auto active = text(t, "active_release");
  auto active_config = text(t, "active_configuration_digest");
  t["active_release"] = text(t, "previous_release");
  t["active_configuration_digest"] = text(t, "previous_configuration_digest");
  t["previous_release"] = active;
  t["previous_configuration_digest"] = active_config;
  save_target(id, t);
  bj::object reply;
  reply["target_id"] = id;
  reply["rolled_back"] = true;
  // After the swap this holds what was the previous release.
  reply["active_release"] = t["active_release"];
  answer(reply);
}

int Agent::run(const std::vector<std::string>& words) {
  if (words.empty()) die("no command");
  command_ = words[0];
  // Only a three-word command whose last word is an identifier names a target for fault scoping.
  if (words.size() == 3 && inventory::IsIdentifier(words[2])) target_ = words[2];
  ::umask(022);
  // A pattern matches only with the same number of words; "*" matches any single word.
  auto is = [&](std::initializer_list<const char*> want) {
    if (words.size() != want.size()) return false;
    std::size_t i = 0;
    for (auto w : want) {
      if (w[0] != '*' && words[i] != w) return false;
      ++i;
    }
    return true;
  };
  // An empty role allows both sets of commands.
  bool observer = role_ != "deploy";
  bool deployer = role_ != "observe";
  if (state_.empty()) die("no state directory");
  if (observer && is({"vost-observe-v1", "reconcile-target", "*"})) {
    // Faults are applied only after the command has been allowed for the role, and before it does
    // any work.
    apply_common_faults();
    observe_state(words[2]);
  } else if (observer && is({"vost-observe-v1", "configuration", "*"})) {
    apply_common_faults();
    observe_configuration(words[2]);
  } else if (deployer && is({"vost-config-v1", "stage", "*"})) {
    apply_common_faults();
    stage(words[2]);
  } else if (deployer && is({"vost-receive-v1"})) {
    apply_common_faults();
    receive();
  } else if (deployer && is({"vost-control-v1", "rollback-target", "*"})) {
    apply_common_faults();
    rollback(words[2]);
  } else {
    die("command is not allowed for this account");
  }
  return 0;
}

// "version": what the console checks of an agent build.
void version() {
  bj::object o;
  o["Version"] = "v0.0.0-sim";
  o["Commit"] = std::string(40, '0');
  o["Date"] = "2026-01-01T00:00:00Z";
  o["Go"] = "go1.22.0";
  answer(o);
}

// "build-plan -project FILE -profile PATH": a plan drawn from the contract and the profile.
void build_plan(const std::vector<std::string>& args) {
  flags::FlagSet fs("build-plan");
  std::string project_path, profile_path;
  fs.text("project", &project_path, "", "project contract file");
  fs.text("profile", &profile_path, "", "build profile file");
  auto rest = must(fs.parse(args, std::cerr), "build-plan");
  // Stray arguments, or a missing -project or -profile, are refused.
  if (!rest.empty() || project_path.empty() || profile_path.empty()) die("build-plan needs -project and -profile");
  auto contract_bytes = must(files::read_bounded(project_path, 1 << 20), "project contract");
  auto profile_bytes = must(files::read_bounded(profile_path, 1 << 20), "build profile");
  auto contract = must(json::parse(contract_bytes), "project contract");
  if (!contract.is_object()) die("project contract is not an object");
  const auto& c = contract.get_object();
  auto member = [](const bj::object& o, std::string_view key) -> bj::object {
    auto* v = o.if_contains(key);
    return v && v->is_object() ? v->get_object() : bj::object{};
  };
  auto list = [](const bj::object& o, std::string_view key) -> bj::array {
    auto* v = o.if_contains(key);
    return v && v->is_array() ? v->get_array() : bj::array{};
  };
  auto project = c.if_contains("project");
  if (!project || !project->is_string() || project->get_string().empty()) die("project contract names no project");
  bj::array labels;
  bj::array toolchains;
  // A profile that is not a JSON object gives no labels and no toolchains, yet its bytes are still
  // hashed into the plan.
  if (auto profile = json::parse(profile_bytes); profile && profile->is_object()) {
    labels = list(profile->get_object(), "worker_labels");
    toolchains = list(profile->get_object(), "toolchains");
  }
  // A plan pins at least one toolchain, or no receipt could ever match it. A profile may name
  // its own ({"name","version","sha256"} each); otherwise the simulator's compiler is pinned.
  for (const auto& tc : toolchains) {
    const auto* o = tc.if_object();
    auto field = [o](std::string_view k) {
      const auto* v = o ? o->if_contains(k) : nullptr;
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    // A profile's toolchain must have exactly three members, non-empty name and version, and a
    // digest-shaped sha256.
    if (!o || o->size() != 3 || field("name").empty() || field("version").empty() || !encoding::is_digest(field("sha256")))
      die("build profile toolchains must be {name, version, sha256} records");
  }
  if (toolchains.empty())
    toolchains.push_back(bj::object{{"name", "sim-cc"},
                                    {"version", "1.0.0"},
                                    {"sha256", crypto::sha256_hex("vost-agent-sim toolchain sim-cc 1.0.0")}});

  bj::object plan;
  plan["project"] = *project;
  // operator[] on the copied member inserts null when the contract's profile has no "id".
  plan["profile"] = bj::object{{"id", member(c, "profile")["id"]}, {"sha256", crypto::sha256_hex(profile_bytes)}};
  plan["artifact"] = member(c, "artifact");
  plan["worker_labels"] = labels;
  plan["toolchains"] = std::move(toolchains);
  plan["steps"] = bj::array{bj::object{{"name", "build"}}};
  auto triggers = member(c, "triggers");
  plan["triggers"] = bj::object{{"branches", list(triggers, "branches")}, {"tags", list(triggers, "tags")}};
  std::string encoded = json::encode(plan);
  // plan_sha256 is computed over the exact encoded bytes that follow it in the answer.
  write_out("{\"plan_sha256\":\"" + crypto::sha256_hex(encoded) + "\",\"plan\":" + encoded + "}\n");
}

// "init -target ID -service NAME": a managed target with a first release and configuration.
void init(const std::string& state, const std::vector<std::string>& args) {
  flags::FlagSet fs("init");
  std::string target, service;
  fs.text("target", &target, "", "target identifier");
  fs.text("service", &service, "", "service name");
  auto rest = must(fs.parse(args, std::cerr), "init");
  if (!rest.empty() || !inventory::IsIdentifier(target) || !inventory::IsIdentifier(service))
    die("init needs -target and -service identifiers");
  ::umask(022);
  for (auto d : {"", "/targets", "/configurations", "/releases", "/faults"}) ::mkdir((state + d).c_str(), 0755);
  files::Fd lock(::open((state + "/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  std::string release_dir = state + "/releases/" + target;
  ::mkdir(release_dir.c_str(), 0755);
  std::string artifact = "initial release of " + service + "\n";
  // The initial artifact is stored under the SHA-256 of its own bytes, as received releases are.
  std::string release = release_dir + "/sha256-" + crypto::sha256_hex(artifact);
  must(files::write_atomic(release, artifact, 0644), "write release");

  std::string spec = "{\"schema_version\":2,\"service\":{\"name\":" + json::quote(service) +
                     "},\"build\":{},\"deployment\":{\"failure_policy\":\"automatic_rollback\"}}";
  std::string document = "{\"schema_version\":1,\"target_id\":" + json::quote(target) + ",\"service_spec\":" + spec +
                         ",\"environment\":{},\"secret_references\":null}";
  // The digest covers the document text exactly as built above, and the stored revision pairs that
  // document with its digest.
  std::string digest = crypto::sha256_hex(document);
  must(files::write_atomic(state + "/configurations/" + digest + ".json",
                           "{\"document\":" + document + ",\"configuration_sha256\":\"" + digest + "\"}\n", 0644),
       "write configuration");
  bj::object t;
  t["service"] = service;
  t["active_release"] = release;
  t["previous_release"] = "";
  t["active_configuration_digest"] = digest;
  t["previous_configuration_digest"] = "";
  must(files::write_atomic(state + "/targets/" + target + ".json", json::encode(t) + "\n", 0644), "write target");
}

// Only these names can be set; fault_path refuses any other.
constexpr const char* fault_names[] = {"slow",        "slow-when-active", "exit",           "empty-output",
                                       "oversized",   "unsettled",        "disposition",    "drift",
                                       "active-release", "rollback-blocked"};

// "SCOPE/NAME" or "NAME", with a known name and a scope that is a command word or target id.
std::string fault_path(const std::string& state, const std::string& spec) {
  auto slash = spec.find('/');
  std::string scope = slash == std::string::npos ? "" : spec.substr(0, slash);
  std::string name = slash == std::string::npos ? spec : spec.substr(slash + 1);
  bool known = false;
  for (auto n : fault_names) known = known || name == n;
  if (!known) die("unknown fault " + name);
  if (slash != std::string::npos && !inventory::IsIdentifier(scope))
    die("fault scope must be a command word or a target id");
  return state + "/faults/" + (scope.empty() ? "" : scope + "/") + name;
}

// "fault NAME [VALUE]" sets a fault, "fault -clear NAME" removes it, "fault -clear-all" removes all.
void set_fault(const std::string& state, const std::vector<std::string>& args) {
  if (state.empty()) die("no state directory");
  // Removes every entry under faults/, scope folders included; a missing faults folder counts as
  // already clear.
  if (args.size() == 1 && args[0] == "-clear-all") {
    std::error_code ec;
    if (!std::filesystem::exists(state + "/faults", ec)) return;
    for (const auto& entry : std::filesystem::directory_iterator(state + "/faults", ec)) {
      std::filesystem::remove_all(entry.path(), ec);
      if (ec) break;
    }
    if (ec) die("clear faults: " + ec.message());
    return;
  }
  if (args.size() == 2 && args[0] == "-clear") {
    auto file = fault_path(state, args[1]);
    // Clearing a fault that is not set succeeds.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) die("clear fault: " + std::string(std::strerror(errno)));
    return;
  }
  if (args.empty() || args.size() > 2) die("fault NAME [VALUE] | fault -clear NAME | fault -clear-all");
  auto file = fault_path(state, args[0]);
  // Creates the scope folder for a scoped fault. Only one level is created, so a scoped fault
  // needs faults/ to exist already, as init makes it.
  if (::mkdir(files::dir(file).c_str(), 0755) != 0 && errno != EEXIST)
    die("fault folder: " + std::string(std::strerror(errno)));
  // With no value the fault file is empty, which each fault reads as its default.
  must(files::write_atomic(file, args.size() == 2 ? args[1] : "", 0644), "write fault");
}

// Splits on every single space and keeps empty words: "a  b" gives "a", "", "b", and an empty line
// gives one empty word. Any extra space therefore makes the command fail to match.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= line.size()) {
    auto j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    out.emplace_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Maps the effective user's name to a role; any other name gives "", which allows both roles.
std::string login_role() {
  struct passwd* pw = ::getpwuid(::geteuid());
  std::string name = pw ? pw->pw_name : "";
  if (name == "vost-observe") return "observe";
  if (name == "vost-deploy") return "deploy";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    flags::FlagSet fs("vost-agent-sim");
    std::string state, role;
    const char* env_state = std::getenv("VOST_AGENT_SIM_STATE");
    fs.text("state", &state, env_state ? env_state : "", "state directory");
    fs.text("role", &role, "", "observe or deploy (default: from the login name)");
    auto rest = fs.parse(args, std::cerr);
    // A flag parse failure exits with status 2.
    if (!rest) return 2;
    if (role.empty()) role = login_role();
    if (role != "" && role != "observe" && role != "deploy") die("role must be observe or deploy");

    std::vector<std::string> words = *rest;
    // When set, the SSH command replaces the argument words, so the local setup words are
    // unreachable over SSH.
    if (const char* original = std::getenv("SSH_ORIGINAL_COMMAND")) {
      words = split_words(original);
    } else if (!words.empty()) {
      std::vector<std::string> tail(words.begin() + 1, words.end());
      // "version" with extra words is not taken here; it falls through to Agent::run, which
      // refuses it.
      if (words[0] == "version" && tail.empty()) return version(), 0;
      if (words[0] == "build-plan") return build_plan(tail), 0;
      if (words[0] == "init") return init(state, tail), 0;
      if (words[0] == "fault") return set_fault(state, tail), 0;
    } else if (std::getenv("SSH_CONNECTION")) {
      die("this account runs agent commands only");
    }
    return Agent(state, role).run(words);
  } catch (const Failure& f) {
    std::cerr << "vost-agent-sim: " << f.message << "\n";
    return f.status;
  }
}
