// vost-worker-sim: a build worker for tests, benchmarks and the local installation. It speaks
// the console's worker API: registers once with a one-time enrollment token, leases jobs,
// heartbeats from its own thread, reports progress, clones the leased commit through the
// console's Git proxy with the real git client, builds a small tar.gz and an SBOM, uploads
// both resumably and completes with a receipt drawn from the plan.
//
//   vost-worker-sim run -console URL -state DIR [-enrollment-id ID -token-file FILE] [-once]
//                       [-wait-seconds 20] [-heartbeat-seconds 30] [-chunk-bytes N] [-pad-bytes N]
//   vost-worker-sim -state DIR fault NAME | fault -clear NAME
//
// State under DIR: credential (mode 0600, the worker credential), worker.json (id and labels),
// current.json (mode 0600: the lease being worked on, so that a restarted worker resumes its
// upload instead of leasing again), work/ (clones and built files), faults/.
//
// Faults are files under DIR/faults/, read once per job:
//   stop-upload          exit in the middle of the artifact's second chunk (the lease stays in current.json)
//   skip-heartbeats      send no heartbeat
//   labels-out-of-order  list the worker's labels in the receipt in descending order
//   fail                 complete with a failure receipt instead of building
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buildreceipt/receipt.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "platform/process/process.hpp"

namespace bj = boost::json;
using namespace vost;

namespace {

// Thrown by die. run catches it around a single job and reports that job failed, and main catches
// the rest and exits with status 1.
struct Failure {
  std::string message;
};
[[noreturn]] void die(std::string message) { throw Failure{std::move(message)}; }

// std::endl flushes the line, so a message written just before std::_Exit in the stop-upload fault
// still appears.
void say(const std::string& line) { std::cerr << "vost-worker-sim: " << line << std::endl; }

// ---- HTTP ---------------------------------------------------------------------------------

struct Answer {
  // Stays 0 when no response arrived, because call reads CURLINFO_RESPONSE_CODE even after a
  // transport error.
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // Returns the first header with the exact name, or an empty string. Callers must pass lower-case
  // names, because collect_header lower-cases every name it stores.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
};

// A byte range of a file sent as a request body; on_progress may end the process part-way.
struct FileBody {
  std::FILE* file = nullptr;
  // Bytes of the range not yet given to curl. send_file counts it down to 0, and 0 ends the body.
  std::int64_t left = 0;
  std::int64_t sent = 0;
  // Called after each read with the running total sent, so a callback can compare it against the
  // chunk size.
  std::function<void(std::int64_t sent)> on_progress;
};

// Appends each block of the response body. Returning the full count tells curl the whole block was
// taken, and any other value would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl calls this once per header line, including the status line and the closing blank line.
// Neither of those has a colon, so both are skipped. For example, "X-Vost-Received: 1024\r\n" is
// stored as ("x-vost-received", "1024").
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    static_cast<Answer*>(out)->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

// Fills curl's buffer from the file, never past the range. Returning 0 ends the body.
std::size_t send_file(char* dst, std::size_t size, std::size_t n, void* in) {
  auto* b = static_cast<FileBody*>(in);
  auto want = static_cast<std::size_t>(std::min<std::int64_t>(b->left, static_cast<std::int64_t>(size * n)));
  if (want == 0) return 0;
  std::size_t got = std::fread(dst, 1, want, b->file);
  // A read that yields nothing while bytes are still owed aborts the request, so a short file is
  // never sent as if it were a complete chunk.
  if (got == 0) return CURL_READFUNC_ABORT;
  b->left -= static_cast<std::int64_t>(got);
  b->sent += static_cast<std::int64_t>(got);
  if (b->on_progress) b->on_progress(b->sent);
  return got;
}

// Trailing slashes are stripped so that the absolute paths callers pass ("/api/...") join without
// a double slash. A CA file from SSL_CERT_FILE is used both by curl and, through ca_file(), by
// git.
class Console {
 public:
  explicit Console(std::string base) : base_(std::move(base)) {
    while (base_.ends_with('/')) base_.pop_back();
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) ca_file_ = ca;
  }
  const std::string& base() const { return base_; }
  const std::string& ca_file() const { return ca_file_; }

  // One exchange; a transport failure is an error, any HTTP status an answer.
  Result<Answer> call(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                      const std::string* body, FileBody* file = nullptr, long timeout_seconds = 60) const {
    // Each call builds and frees its own easy handle, so the heartbeat thread and the main thread
    // never share a handle.
    CURL* e = curl_easy_init();
    if (!e) return fail("curl unavailable");
    Answer a;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // An empty "Expect:" header stops libcurl from sending Expect: 100-continue and waiting for
    // the reply before an upload or large POST.
    list = curl_slist_append(list, "Expect:");
    std::string url = base_ + path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Needed when timeouts are used in a multithreaded program, so that libcurl does not rely on
    // signals.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, timeout_seconds);
    if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
    // HEAD sends no body. A file body goes out through send_file with its exact length as
    // Content-Length. A string body goes out as POST fields, which libcurl does not copy, so body
    // must stay alive until curl_easy_perform returns.
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (file) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(e, CURLOPT_READFUNCTION, send_file);
      curl_easy_setopt(e, CURLOPT_READDATA, file);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file->left));
    } else if (body) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(e);
    // Only transport failures become errors. Any HTTP status, 4xx and 5xx included, comes back as
    // an Answer for the caller to judge.
    if (rc != CURLE_OK) return fail(std::string(method) + " " + path + ": " + curl_easy_strerror(rc));
    return a;
  }

  // An empty credential leaves out the Authorization header. Registration relies on this, because
  // it has no credential yet.
  Result<Answer> post_json(const std::string& path, const bj::value& v, const std::string& credential,
                           long timeout_seconds = 60) const {
    std::string body = json::encode(v);
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!credential.empty()) headers.push_back("Authorization: Bearer " + credential);
    return call("POST", path, headers, &body, nullptr, timeout_seconds);
  }

 private:
  std::string base_;
  std::string ca_file_;
};

// ---- state --------------------------------------------------------------------------------

std::string read_text(const std::string& path) {
  // Reads at most 1 MiB, then strips trailing newlines, carriage returns and spaces, so a token or
  // credential file that ends in a newline yields the bare value.
  auto bytes = files::read_bounded(path, 1 << 20);
  if (!bytes) die("read " + path + ": " + bytes.error().message);
  std::string s = *bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bj::value parse(const std::string& text, const std::string& what) {
  auto v = json::parse(text);
  if (!v) die(what + " is not JSON: " + v.error().message);
  return *v;
}

// Returns an empty string when v is not an object, the key is missing, or the value is not a
// string. Callers treat empty as absent.
std::string text_of(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// A null pointer or a non-array gives an empty list, and elements that are not strings are
// dropped.
std::vector<std::string> texts_of(const bj::value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& x : v->get_array())
      if (x.is_string()) out.emplace_back(x.get_string());
  return out;
}

struct Worker {
  std::string id;
  std::string credential;
};

// Every persistent file is resolved under state_ through file(). run passes an absolute state
// path, because git is later run with -C and would resolve relative paths from the clone instead.
class Sim {
 public:
  Sim(Console console, std::string state) : console_(std::move(console)), state_(std::move(state)) {}

  std::string file(const std::string& name) const { return state_ + "/" + name; }
  // Only whether the file exists matters, and its contents are ignored. work reads the faults once
  // at the start of each job.
  bool fault(const std::string& name) const { return ::access(file("faults/" + name).c_str(), F_OK) == 0; }

  // The stored credential, or a registration with the one-time enrollment token.
  Worker worker(const std::string& enrollment_id, const std::string& token_file) {
    // The credential file decides whether the worker is registered. Once it exists, worker.json
    // must exist too, or read_text stops the program.
    if (::access(file("credential").c_str(), F_OK) == 0) {
      auto w = parse(read_text(file("worker.json")), "worker.json");
      return {text_of(w, "id"), read_text(file("credential"))};
    }
    if (enrollment_id.empty() || token_file.empty()) die("not registered: pass -enrollment-id and -token-file");
    auto answer = console_.post_json(
        "/api/v1/workers/register", bj::object{{"enrollment_id", enrollment_id}, {"token", read_text(token_file)}}, "");
    if (!answer) die("register: " + answer.error().message);
    if (answer->status != 201) die("register: HTTP " + std::to_string(answer->status) + " " + answer->body);
    auto v = parse(answer->body, "registration");
    std::string credential = text_of(v, "credential");
    // The worker's id sits under the capitalised key "ID" in a nested object, unlike the top-level
    // "credential".
    const auto* worker = v.as_object().if_contains("worker");
    std::string id = worker ? text_of(*worker, "ID") : "";
    if (credential.empty() || id.empty()) die("registration answer is incomplete");
    // The credential never leaves its private file.
    if (auto st = files::write_atomic(file("credential"), credential + "\n", 0600); !st)
      die("write credential: " + st.error().message);
    if (auto st = files::write_atomic(file("worker.json"), json::encode(bj::object{{"id", id}}) + "\n", 0600); !st)
      die("write worker.json: " + st.error().message);
    say("registered as " + id);
    return {id, credential};
  }

  // A lease: the one being worked on before a restart, else a new one (nothing by the wait).
  std::optional<bj::value> lease(const Worker& w, int wait_seconds) {
    // A saved lease is reused without contacting the console. An unparsable or non-object file is
    // deleted so that the next lease is requested fresh.
    if (::access(file("current.json").c_str(), F_OK) == 0) {
      auto kept = json::parse(read_text(file("current.json")));
      if (kept && kept->is_object()) {
        say("resuming the lease in current.json");
        return *kept;
      }
      say("current.json is unreadable; leasing afresh");
      ::unlink(file("current.json").c_str());
    }
    // The lease call is a long poll, so the curl timeout is the wait plus 30 seconds. With a wait
    // of 20, the timeout is 50 seconds, and the console's empty answer arrives before curl gives
    // up.
    auto answer = console_.post_json("/api/v1/workers/lease?wait_seconds=" + std::to_string(wait_seconds),
                                     bj::object{}, w.credential, wait_seconds + 30);
    // On a transport error, a status other than 200 or 204, or an empty 200, the method sleeps one
    // second, so run's retry loop does not spin.
    if (!answer) {
      say("lease: " + answer.error().message);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return std::nullopt;
    }
    // 204 means no job arrived within the wait, and run asks again at once.
    if (answer->status == 204) return std::nullopt;
    if (answer->status != 200) {
      say("lease: HTTP " + std::to_string(answer->status) + " " + answer->body);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return std::nullopt;
    }
    // Kept only once it is a whole lease: a console shutting down may end the wait without one.
    auto leased = json::parse(answer->body);
    if (!leased || !leased->is_object() || !leased->as_object().contains("lease_token")) {
      say("lease: HTTP 200 without a lease");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return std::nullopt;
    }
    // The raw body is saved before work starts, so a worker that dies mid-job finds the lease
    // again here. A failed write is fatal because lease is called outside run's per-job catch.
    if (auto st = files::write_atomic(file("current.json"), answer->body, 0600); !st)
      die("write current.json: " + st.error().message);
    return *leased;
  }

  void work(const Worker& w, const bj::value& leased, const std::optional<std::int64_t>& chunk_bytes,
            std::int64_t pad_bytes, int heartbeat_seconds);
  // Completes the lease as a failed build of the given class, and forgets it.
  void give_up(const Worker& w, const bj::value& leased, const std::string& cls, const std::string& failure,
               Time started);

 private:
  // Progress is best effort. 202 is success, a 409 is ignored silently, and anything else is only
  // logged. The sequence numbers are fixed per step (1 fetch, 2 build, 3 upload), and a job
  // resumed from built.json sends only 3.
  void progress(const Worker& w, const std::string& attempt, const std::string& lease, std::int64_t sequence,
                const std::string& kind, const std::string& summary) const {
    auto a = console_.post_json("/api/v1/workers/progress",
                                bj::object{{"attempt_id", attempt},
                                           {"lease_token", lease},
                                           {"sequence", sequence},
                                           {"kind", kind},
                                           {"summary", summary}},
                                w.credential);
    if (!a || (a->status != 202 && a->status != 409))
      say("progress " + kind + ": " + (a ? "HTTP " + std::to_string(a->status) : a.error().message));
  }

  std::string fetch(const std::string& attempt, const std::string& lease, const std::string& commit,
                    const std::string& dir) const;
  void upload(const Worker& w, const std::string& attempt, const std::string& lease, const std::string& path,
              const std::string& digest, std::int64_t chunk_bytes, bool stop_midway) const;
  // A transport failure throws. Called from work, that reaches run's catch, which then tries a
  // failure completion. A refusal is only logged, and the caller still forgets the lease.
  void complete(const Worker& w, const bj::object& body) const {
    auto a = console_.post_json("/api/v1/workers/complete", body, w.credential);
    if (!a) die("complete: " + a.error().message);
    if (a->status != 200) {
      say("completion refused: HTTP " + std::to_string(a->status) + " " + a->body);
      return;
    }
    say("completed " + text_of(body, "attempt_id") + (body.at("succeeded").as_bool() ? " (succeeded)" : " (failed)"));
  }

  Console console_;
  std::string state_;
};

// ---- the steps of a job -------------------------------------------------------------------

Result<process::Outcome> run_git(const std::vector<std::string>& args, std::vector<std::string> env = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(600)) {
  // Runs /usr/bin/git with a minimal environment: no system config, a HOME that leads nowhere so
  // no user config is read, and no credential prompts. Extra variables are appended after these.
  process::Command cmd;
  cmd.argv = {"/usr/bin/git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  cmd.timeout = timeout;
  // Caps captured stdout at 64 MiB, which bounds the ls-tree listing read later.
  cmd.max_stdout = 64 << 20;
  return process::run(cmd);
}

// Turns a failed start into "what: error" and a non-zero exit into "what: git's stderr".
void must_git(const std::vector<std::string>& args, const std::string& what, std::vector<std::string> env = {}) {
  auto r = run_git(args, std::move(env));
  if (!r) die(what + ": " + r.error().message);
  if (!r->success()) die(what + ": " + r->err);
}

// Clones the leased commit through the console's proxy. The lease goes in an extra header
// taken from the environment: never on a command line, in a URL or in the clone's config.
std::string Sim::fetch(const std::string& attempt, const std::string& lease, const std::string& commit,
                       const std::string& dir) const {
  // Removes any earlier clone, because git clone refuses a non-empty target directory.
  std::filesystem::remove_all(dir);
  std::string url = console_.base() + "/api/v1/workers/attempts/" + attempt + "/git";
  // GIT_CONFIG_COUNT with its KEY_n and VALUE_n pairs injects config for this one process only.
  // The lease becomes Basic auth with the user "vost-lease" and protocol v2 is forced.
  std::vector<std::string> env = {"GIT_CONFIG_COUNT=2",
                                  "GIT_CONFIG_KEY_0=http.extraHeader",
                                  "GIT_CONFIG_VALUE_0=Authorization: Basic " + encoding::base64("vost-lease:" + lease),
                                  "GIT_CONFIG_KEY_1=protocol.version",
                                  "GIT_CONFIG_VALUE_1=2"};
  if (!console_.ca_file().empty()) env.push_back("GIT_SSL_CAINFO=" + console_.ca_file());
  // Clones without a checkout, then detaches at the exact leased commit.
  must_git({"clone", "--quiet", "--no-checkout", url, dir}, "clone through the console", env);
  must_git({"-C", dir, "checkout", "--quiet", "--detach", commit}, "checkout " + commit);
  auto head = run_git({"-C", dir, "rev-parse", "HEAD"});
  if (!head || !head->success()) die("rev-parse HEAD failed");
  std::string got = head->out.substr(0, head->out.find('\n'));
  // rev-parse prints the full object id, so the leased commit must also be a full id, or the
  // comparison fails even for the right commit.
  if (got != commit) die("the clone's HEAD " + got + " is not the leased commit " + commit);
  return got;
}

// Hashes in 1 MiB reads and sets size to the total read. gcount covers the final partial read, and
// the read that hits end of file may add 0 bytes.
std::string sha256_file(const std::string& path, std::int64_t& size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("open " + path);
  crypto::Sha256 h;
  std::string buf(1 << 20, '\0');
  size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    h.update(buf.data(), n);
    size += static_cast<std::int64_t>(n);
  }
  return h.finish_hex();
}

// HEAD for the committed offset, then chunks from there; after a failure, ask again and go on.
// A 503 is the console's own trouble (its storage), not the build's: it is waited out longer.
void Sim::upload(const Worker& w, const std::string& attempt, const std::string& lease, const std::string& path,
                 const std::string& digest, std::int64_t chunk_bytes, bool stop_midway) const {
  std::int64_t size = 0;
  (void)sha256_file(path, size);
  const std::string route = "/api/v1/workers/attempts/" + attempt + "/blobs/" + digest;
  const std::vector<std::string> auth = {"Authorization: Bearer " + w.credential, "X-Vost-Lease: " + lease};
  // 503 answers are counted for the whole upload, not per attempt. The first 300 each wait one
  // second and cost no failure, and after that a 503 counts like any other failure.
  int unavailable = 0;
  // The answer is either a HEAD answer or the refused PUT. Any failure other than a tolerated 503
  // costs one of the eight allowed and waits 200 ms.
  auto count = [&](const auto& answer, int& failures) {
    if (answer && answer->status == 503 && unavailable < 300) {
      ++unavailable;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return;
    }
    ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  // Each retry asks the console with HEAD again, so the upload restarts from what the console
  // actually committed, not from what was last sent.
  for (int failures = 0; failures < 8;) {
    auto headers = auth;
    headers.push_back("X-Vost-Blob-Size: " + std::to_string(size));
    auto pos = console_.call("HEAD", route, headers, nullptr);
    if (!pos || pos->status != 200) {
      say("upload position: " + (pos ? "HTTP " + std::to_string(pos->status) : pos.error().message));
      count(pos, failures);
      continue;
    }
    // The blob is already whole, for example after a restart that followed the last committed
    // chunk.
    if (pos->header("x-vost-complete") == "true") return;
    // The "0" prefix makes a missing header parse as 0, and "1024" as "01024", which is 1024.
    std::int64_t offset = std::stoll("0" + pos->header("x-vost-received"));
    if (offset > 0) say("resuming " + digest.substr(0, 12) + " at " + std::to_string(offset));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) die("open " + path);
    bool ok = true;
    decltype(pos) refused;
    while (offset < size) {
      // For a 70 MiB file with 32 MiB chunks, the ranges are 0–32 MiB, 32–64 MiB and a 6 MiB tail.
      std::int64_t n = std::min(chunk_bytes, size - offset);
      std::fseek(f, static_cast<long>(offset), SEEK_SET);
      FileBody body{.file = f, .left = n};
      // The second chunk (the only one of a small blob): one committed chunk to resume after.
      if (stop_midway && (offset > 0 || n == size))
        body.on_progress = [n](std::int64_t sent) {
          // For a 32 MiB chunk, the process exits once 16 MiB have been handed to curl. std::_Exit
          // skips destructors, so current.json and the work directory stay for the restart.
          if (sent >= n / 2) {
            say("stop-upload: exiting in the middle of a chunk");
            std::_Exit(3);
          }
        };
      auto h = auth;
      h.push_back("Content-Type: application/octet-stream");
      h.push_back("Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + n - 1) + "/" +
                  std::to_string(size));
      auto put = console_.call("PUT", route, h, nullptr, &body, 600);
      // 202 means the chunk was accepted and more is expected. 201 means the blob is complete.
      if (!put || (put->status != 201 && put->status != 202)) {
        say("upload chunk at " + std::to_string(offset) + ": " +
            (put ? "HTTP " + std::to_string(put->status) + " " + put->body : put.error().message));
        ok = false;
        refused = std::move(put);
        break;
      }
      auto v = json::parse(put->body);
      // A success body without "received" leaves refused empty, so count treats it as an ordinary
      // failure rather than a 503.
      if (!v || !v->is_object() || !v->as_object().contains("received")) {
        ok = false;
        break;
      }
      // The next chunk starts at the offset the console reports as committed, which may be lower
      // than what was just sent.
      offset = v->as_object().at("received").to_number<std::int64_t>();
      // 201 ends the loop even if "received" says otherwise.
      if (put->status == 201) offset = size;
    }
    std::fclose(f);
    if (ok) return;
    count(refused, failures);
  }
  die("upload of " + digest + " kept failing");
}

// The identity every receipt carries: the leased build and the worker.
template <class R>
void name_build(R& r, const bj::value& job, const std::string& worker_id, Time started) {
  // Serves both buildreceipt::Receipt and buildreceipt::Failure, which share these field names.
  // CompletedAt is at least one second after StartedAt: a start at T with now at T+0.4s gives
  // T+1s.
  r.SchemaVersion = 1;
  r.Repository = text_of(job, "Repository");
  r.Commit = text_of(job, "Commit");
  r.Tree = text_of(job, "Tree");
  r.ProfileSHA256 = text_of(job, "ProfileDigest");
  r.PlanSHA256 = text_of(job, "PlanDigest");
  r.WorkerID = worker_id;
  r.StartedAt = started;
  r.CompletedAt = std::max(system_now(), started + std::chrono::seconds(1));
}

void Sim::give_up(const Worker& w, const bj::value& leased, const std::string& cls, const std::string& failure,
                  Time started) {
  const auto& o = leased.as_object();
  buildreceipt::Failure f;
  name_build(f, o.at("job"), w.id, started);
  f.Class = cls;
  // Truncates the text to 1024 bytes and replaces control bytes (below 32, and 127) with spaces.
  // An empty text is sent as "failed".
  std::string text = failure.substr(0, 1024);
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  complete(w, bj::object{{"attempt_id", text_of(o.at("attempt"), "ID")},
                         {"lease_token", text_of(leased, "lease_token")},
                         {"succeeded", false},
                         {"receipt", parse(buildreceipt::EncodeFailure(f), "failure receipt")},
                         {"failure", text.empty() ? std::string("failed") : text}});
  ::unlink(file("current.json").c_str());
  std::filesystem::remove_all(file("work/" + text_of(o.at("attempt"), "ID")));
}

void Sim::work(const Worker& w, const bj::value& leased, const std::optional<std::int64_t>& chunk_bytes,
               std::int64_t pad_bytes, int heartbeat_seconds) {
  const auto& o = leased.as_object();
  const auto& job = o.at("job");
  const std::string attempt = text_of(o.at("attempt"), "ID");
  const std::string lease = text_of(leased, "lease_token");
  const std::string commit = text_of(job, "Commit");
  const std::string job_id = text_of(job, "ID");
  say("leased " + job_id + " as " + attempt);
  // Plan may arrive as an object or as a string holding JSON. Either way it must end up an object,
  // because later lookups use as_object.
  auto plan = job.as_object().at("Plan");
  if (plan.is_string()) plan = parse(std::string(plan.as_string()), "plan");
  // Sorted ascending here. The labels-out-of-order fault reverses them later.
  std::vector<std::string> labels = texts_of(o.if_contains("worker_labels"));
  std::sort(labels.begin(), labels.end());
  const Time started = system_now();

  // The heartbeat keeps the lease while the build runs.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread beat;
  if (!fault("skip-heartbeats"))
    beat = std::thread([&] {
      std::unique_lock lock(mu);
      // wait_for returns false on a timeout, which sends one heartbeat, and true once done is set.
      // The lock is released around the HTTP call so that Stop can set done without waiting for
      // it.
      while (!cv.wait_for(lock, std::chrono::seconds(heartbeat_seconds), [&] { return done; })) {
        lock.unlock();
        auto a = console_.post_json("/api/v1/workers/heartbeat", bj::object{{"attempt_id", attempt}, {"lease_token", lease}},
                                    w.credential);
        if (!a || a->status != 200) say("heartbeat: " + (a ? "HTTP " + std::to_string(a->status) : a.error().message));
        lock.lock();
      }
    });
  // Its destructor runs on every exit from work, including a die, a give_up return or a normal
  // end. It is declared after beat, so the thread is joined before beat, cv and mu are destroyed.
  // A joinable std::thread destroyed without a join would terminate the program.
  struct Stop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    std::thread& beat;
    ~Stop() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      if (beat.joinable()) beat.join();
    }
  } stop{mu, cv, done, beat};

  bj::object completion{{"attempt_id", attempt}, {"lease_token", lease}};
  // The fail fault skips fetch and build entirely. Stop still ends the heartbeat when this
  // returns.
  if (fault("fail")) return give_up(w, leased, "simulated", "the simulated build failed on request", started);

  // What was built survives a restart, so a resumed upload sends the same bytes.
  const std::string work_dir = file("work/" + attempt);
  const std::string built_file = work_dir + "/built.json";
  std::filesystem::create_directories(work_dir);
  std::string name, version, filename, artifact_path, artifact_digest, sbom_path, sbom_digest;
  // built.json is written last, so its presence means the artifact and SBOM are complete on disk.
  // A resumed job skips fetch and build and uploads the same bytes with the same digests.
  if (::access(built_file.c_str(), F_OK) == 0) {
    auto built = parse(read_text(built_file), "built.json");
    name = text_of(built, "name");
    version = text_of(built, "version");
    filename = text_of(built, "filename");
    artifact_path = work_dir + "/" + filename;
    artifact_digest = text_of(built, "artifact_sha256");
    sbom_path = work_dir + "/sbom.json";
    sbom_digest = text_of(built, "sbom_sha256");
  } else {
    progress(w, attempt, lease, 1, "source.fetch", "Cloning the leased commit through the console.");
    fetch(attempt, lease, commit, work_dir + "/src");

    // The artifact: the source tree (plus incompressible padding when asked) as name-version.tar.gz.
    progress(w, attempt, lease, 2, "build", "Building the artifact and its SBOM.");
    // The name comes from artifact.name, falling back to project. The version falls back to
    // "0.0.0-" plus the first 12 characters of the commit. A commit starting "abcdef012345" with
    // the project "app" gives "app-0.0.0-abcdef012345.tar.gz".
    const auto* artifact = plan.as_object().if_contains("artifact");
    name = artifact ? text_of(*artifact, "name") : "";
    if (name.empty()) name = text_of(plan, "project");
    version = artifact ? text_of(*artifact, "version") : "";
    if (version.empty()) version = "0.0.0-" + commit.substr(0, 12);
    filename = name + "-" + version + ".tar.gz";
    artifact_path = work_dir + "/" + filename;
    if (pad_bytes > 0) {
      // One buffer of at most 1 MiB is refilled for each write, in 8-byte xorshift steps seeded
      // from pad_bytes, so equal pad_bytes give equal padding. When pad_bytes is under 1 MiB and
      // not a multiple of 8, the last few bytes stay zero.
      std::string padding(static_cast<std::size_t>(std::min<std::int64_t>(pad_bytes, 1 << 20)), '\0');
      std::ofstream pad(work_dir + "/src/padding.bin", std::ios::binary);
      std::uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(pad_bytes);
      for (std::int64_t left = pad_bytes; left > 0;) {
        for (std::size_t i = 0; i + 8 <= padding.size(); i += 8) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          std::memcpy(padding.data() + i, &x, 8);
        }
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(padding.size())));
        pad.write(padding.data(), static_cast<std::streamsize>(n));
        left -= static_cast<std::int64_t>(n);
      }
      pad.close();
      // -f stages the file even if it is ignored. write-tree turns the index into a tree without a
      // commit, and archiving that tree puts the padding in the tarball while HEAD stays the
      // leased commit.
      must_git({"-C", work_dir + "/src", "add", "-f", "padding.bin"}, "add padding",
               {"GIT_AUTHOR_NAME=w", "GIT_AUTHOR_EMAIL=w@x", "GIT_COMMITTER_NAME=w", "GIT_COMMITTER_EMAIL=w@x"});
      auto tree = run_git({"-C", work_dir + "/src", "write-tree"});
      if (!tree || !tree->success()) die("write-tree failed");
      must_git({"-C", work_dir + "/src", "archive", "--format=tar.gz", "--prefix=" + name + "-" + version + "/", "-o",
                artifact_path, tree->out.substr(0, tree->out.find('\n'))},
               "archive");
    } else {
      must_git({"-C", work_dir + "/src", "archive", "--format=tar.gz", "--prefix=" + name + "-" + version + "/", "-o",
                artifact_path, "HEAD"},
               "archive");
    }
    std::int64_t artifact_size = 0;
    artifact_digest = sha256_file(artifact_path, artifact_size);

    // The SBOM: every file of the commit with its Git blob name.
    auto listing = run_git({"-C", work_dir + "/src", "ls-tree", "-r", "-z", "--format=%(objectname) %(path)", "HEAD"});
    if (!listing || !listing->success()) die("ls-tree failed");
    bj::array components;
    for (std::string_view rest = listing->out; !rest.empty();) {
      std::string_view entry = rest.substr(0, rest.find('\0'));
      // min() handles a final entry with no trailing NUL, where find returns npos.
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
      if (auto space = entry.find(' '); space != std::string_view::npos)
        components.push_back(bj::object{{"path", entry.substr(space + 1)}, {"git_blob", entry.substr(0, space)}});
    }
    sbom_path = work_dir + "/sbom.json";
    const std::string sbom = json::encode(bj::object{{"format", "vost-worker-sim-sbom-1"},
                                                     {"artifact", filename},
                                                     {"commit", commit},
                                                     {"components", std::move(components)}});
    if (auto st = files::write_atomic(sbom_path, sbom + "\n", 0600); !st) die("write SBOM: " + st.error().message);
    std::int64_t sbom_size = 0;
    sbom_digest = sha256_file(sbom_path, sbom_size);
    auto built = bj::object{{"name", name}, {"version", version}, {"filename", filename},
                            {"artifact_sha256", artifact_digest}, {"sbom_sha256", sbom_digest}};
    if (auto st = files::write_atomic(built_file, json::encode(built) + "\n", 0600); !st)
      die("write built.json: " + st.error().message);
  }

  progress(w, attempt, lease, 3, "upload", "Uploading the artifact and its SBOM.");
  // A chunk size of 0 on the command line became nullopt in run, which selects 32 MiB here.
  const std::int64_t chunk = chunk_bytes.value_or(std::int64_t{32} << 20);
  // The artifact goes before the SBOM, and only the artifact upload can stop midway.
  upload(w, attempt, lease, artifact_path, artifact_digest, chunk, fault("stop-upload"));
  upload(w, attempt, lease, sbom_path, sbom_digest, chunk, false);

  buildreceipt::Receipt r;
  name_build(r, job, w.id, started);
  r.WorkerLabels = labels;
  if (fault("labels-out-of-order")) std::reverse(r.WorkerLabels.begin(), r.WorkerLabels.end());
  // A missing toolchains key gives no toolchains. A present key must hold an array of objects,
  // each mapped to its name, version and sha256.
  for (const auto& tc : plan.as_object().if_contains("toolchains") ? plan.as_object().at("toolchains").as_array()
                                                                    : bj::array{})
    r.Toolchains.push_back({text_of(tc, "name"), text_of(tc, "version"), text_of(tc, "sha256")});
  // Every plan step's name is listed as a passed gate, sorted. A steps value that is not an array
  // is ignored.
  if (const auto* steps = plan.as_object().if_contains("steps"); steps && steps->is_array())
    for (const auto& s : steps->get_array()) r.SuccessfulGates.push_back(text_of(s, "name"));
  std::sort(r.SuccessfulGates.begin(), r.SuccessfulGates.end());
  r.SBOMSHA256 = sbom_digest;
  r.ArtifactSHA256 = artifact_digest;
  r.ArtifactName = name;
  r.ArtifactFilename = filename;
  r.Version = version;
  completion["succeeded"] = true;
  completion["receipt"] = parse(buildreceipt::Encode(r), "receipt");
  completion["artifact_sha256"] = artifact_digest;
  completion["sbom_sha256"] = sbom_digest;
  complete(w, completion);
  ::unlink(file("current.json").c_str());
  std::filesystem::remove_all(work_dir);
}

// ---- commands -----------------------------------------------------------------------------

int run(const std::vector<std::string>& args) {
  flags::FlagSet fs("run");
  std::string console, state, enrollment_id, token_file;
  bool once = false;
  std::int64_t wait_seconds = 20, heartbeat_seconds = 30, chunk_bytes = 0, pad_bytes = 0;
  fs.text("console", &console, "", "console origin, https://... or http://127.0.0.1:PORT");
  fs.text("state", &state, "", "state folder (credential, current lease, work, faults)");
  fs.text("enrollment-id", &enrollment_id, "", "enrollment to register with on first start");
  fs.text("token-file", &token_file, "", "file holding the one-time enrollment token");
  fs.boolean("once", &once, "exit after one job");
  fs.integer("wait-seconds", &wait_seconds, 20, "how long each lease request waits (0 to 20)");
  fs.integer("heartbeat-seconds", &heartbeat_seconds, 30, "seconds between heartbeats");
  fs.integer("chunk-bytes", &chunk_bytes, 0, "upload chunk size (default 32 MiB)");
  fs.integer("pad-bytes", &pad_bytes, 0, "incompressible bytes added to each artifact");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  // run accepts no positional words after its flags.
  if (!rest->empty() || console.empty() || state.empty()) die("run needs -console and -state");
  if (heartbeat_seconds < 1 || wait_seconds < 0 || wait_seconds > 20 || chunk_bytes < 0 || pad_bytes < 0)
    die("invalid -wait-seconds, -heartbeat-seconds, -chunk-bytes or -pad-bytes");
  ::umask(077);
  std::filesystem::create_directories(state + "/faults");
  std::filesystem::create_directories(state + "/work");
  ::chmod(state.c_str(), 0700);
  // Initialised once before any easy handle or the heartbeat thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Sim sim(Console(console), files::absolute(state));
  Worker w = sim.worker(enrollment_id, token_file);
  // An absent value lets work apply its 32 MiB default.
  std::optional<std::int64_t> chunk;
  if (chunk_bytes > 0) chunk = chunk_bytes;
  for (;;) {
    auto leased = sim.lease(w, static_cast<int>(wait_seconds));
    // No lease simply means asking again. lease has already slept after errors, and a 204 returns
    // only after the long-poll wait.
    if (!leased) continue;
    // Its own start time for the failure receipt, because work's started is local to work.
    const Time started = system_now();
    try {
      sim.work(w, *leased, chunk, pad_bytes, static_cast<int>(heartbeat_seconds));
    } catch (const Failure& f) {
      // A job that cannot be fetched, built or uploaded is reported failed, not left to lapse.
      say("giving up on the job: " + f.message);
      // A failure completion also removes current.json and the work directory, so the next loop
      // leases a new job.
      sim.give_up(w, *leased, "worker-error", f.message, started);
      if (once) return 1;
      continue;
    }
    if (once) return 0;
  }
}

void set_fault(const std::string& state, const std::vector<std::string>& args) {
  static const std::vector<std::string> known = {"stop-upload", "skip-heartbeats", "labels-out-of-order", "fail"};
  if (state.empty()) die("fault needs -state");
  bool clear = !args.empty() && args[0] == "-clear";
  // "fault fail" and "fault -clear fail" pass the check. "fault -clear" alone fails because clear
  // then requires two words.
  if (args.size() != (clear ? 2u : 1u) || std::find(known.begin(), known.end(), args.back()) == known.end())
    die("fault NAME | fault -clear NAME, NAME one of stop-upload, skip-heartbeats, labels-out-of-order, fail");
  std::filesystem::create_directories(state + "/faults");
  std::string path = state + "/faults/" + args.back();
  if (clear) {
    ::unlink(path.c_str());
    return;
  }
  // An empty file is enough, because fault() checks only whether it exists.
  if (auto st = files::write_atomic(path, "", 0600); !st) die("write fault: " + st.error().message);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    flags::FlagSet fs("vost-worker-sim");
    std::string state;
    fs.text("state", &state, "", "state folder (for fault)");
    // Parses flags before the command word. Only -state is known here, and it is used by fault,
    // while run parses its own flags from the tail.
    auto rest = fs.parse(args, std::cerr);
    if (!rest) return 2;
    if (rest->empty()) die("usage: vost-worker-sim run|fault ...");
    std::vector<std::string> tail(rest->begin() + 1, rest->end());
    const std::string& word = rest->front();
    if (word == "run") return run(tail);
    // The comma operator runs set_fault and then yields 0 as the exit status.
    if (word == "fault") return set_fault(state, tail), 0;
    die("unknown command " + word);
  } catch (const Failure& f) {
    say(f.message);
    return 1;
  }
}
