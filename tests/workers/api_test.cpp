// The worker API through the console's whole handler: the worker guard, registration, long
// polled leases, heartbeats, progress, completion and resumable blob uploads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/errorlog.hpp"
#include "platform/http/recorder.hpp"
#include "platform/taskgroup.hpp"
#include "platform/timefmt.hpp"
#include "support/console_app.hpp"
#include "workers/builds.hpp"
#include "workers/workers.hpp"

namespace vost::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Records whether any status went out at all.
class Watched : public httpserver::Recorder {
 public:
  void write_header(int status) override {
    answered = true;
    Recorder::write_header(status);
  }
  bool answered = false;
};

class WorkerAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(console.pw.dir.file("cas").c_str(), 0700);
    service.Store = console.store.get();
    service.CAS = cas::Store(console.pw.dir.file("cas"));
    service.Now = console.pw.clock();
    console.app.Workers = &service;
    console.serve();
  }

  // answered, when given, tells whether any status went out at all.
  Response call(const std::string& method, const std::string& target, const std::string& body, const Fields& headers,
                std::stop_token stop = {}, bool* answered = nullptr, bool* aborted = nullptr) {
    httpserver::Request req;
    httpserver::StringBody b;
    httpserver::MakeRequest(req, method, target, body, &b);
    for (const auto& [name, value] : headers) req.headers.add(name, value);
    req.stop = stop;
    Watched w;
    console.handler(req, w);
    if (answered) *answered = w.answered;
    if (aborted) *aborted = w.aborted;
    return Response{w.status(), w.sent(), w.body};
  }
  // A JSON POST as a worker.
  Response post(const std::string& target, const bj::value& body, const std::string& credential, Fields extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    if (!credential.empty()) extra.emplace_back("Authorization", "Bearer " + credential);
    return call("POST", target, json::encode(body), extra);
  }
  Response lease(const std::string& credential, const std::string& query = "") {
    return post("/api/v1/workers/lease" + query, bj::object{}, credential);
  }
  Response blob(const std::string& method, const workers::LeaseResult& l, const std::string& digest,
             const std::string& credential, const std::string& body, Fields extra) {
    extra.emplace_back("Authorization", "Bearer " + credential);
    extra.emplace_back("X-Vost-Lease", l.LeaseToken);
    return call(method, "/api/v1/workers/attempts/" + l.Attempt.ID + "/blobs/" + digest, body, extra);
  }

  // A worker registered through the API; gives its credential.
  std::string registered(const std::string& name) {
    auto made = service.CreateEnrollment("local:root", name, {}).value();
    auto r = post("/api/v1/workers/register", bj::object{{"enrollment_id", made.Enrollment.ID}, {"token", made.Token}}, "");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(r.json().at("credential").as_string()) : "";
  }
  store::Worker worker(const std::string& credential) { return service.Authenticate("Bearer " + credential).value(); }
  store::BuildJob enqueue(const std::string& seed) {
    auto job = QueuedJob(seed, console.pw.now());
    EXPECT_TRUE(console.store->EnqueueBuild(
        job, {"audit-" + seed, "forge:ci", "build.enqueue", "build_job", job.ID, "queued", console.pw.now()}));
    return job;
  }
  workers::LeaseResult leased(const std::string& credential) {
    auto r = service.Lease(worker(credential));
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(workers::LeaseResult{});
  }

  ConsoleApp console;
  workers::Service service;
  TaskGroup tasks;  // destroyed first: its tasks use the service
};

std::vector<std::string> keys(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

TEST_F(WorkerAPI, RegistrationAndTheWorkerGuard) {
  auto made = service.CreateEnrollment("local:root", "builder", {"linux"}).value();
  const bj::object body{{"enrollment_id", made.Enrollment.ID}, {"token", made.Token}};
  auto r = post("/api/v1/workers/register", body, "");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(keys(r.json()), (std::vector<std::string>{"worker", "credential"}));
  EXPECT_EQ(keys(r.json().at("worker")),
            (std::vector<std::string>{"ID", "Name", "Status", "Labels", "CreatedAt", "LastSeenAt", "RevokedAt"}));
  EXPECT_EQ(r.json().at("worker").at("RevokedAt").as_string(), "0001-01-01T00:00:00Z");
  const std::string credential(r.json().at("credential").as_string());

  EXPECT_EQ(post("/api/v1/workers/register", body, "").error(), "worker registration is unavailable");
  EXPECT_EQ(post("/api/v1/workers/register", bj::object{{"enrollment_id", 1}}, "").error(),
            "worker registration request is invalid");

  EXPECT_EQ(lease(credential).status, 204);
  struct Case {
    const char* name;
    Fields headers;
  } refused[] = {
      {"no credential", {{"Content-Type", "application/json"}}},
      {"lower-case scheme", {{"Content-Type", "application/json"}, {"Authorization", "bearer " + credential}}},
      {"with a cookie",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential}, {"Cookie", "a=b"}}},
  };
  for (const auto& c : refused) {
    auto got = call("POST", "/api/v1/workers/lease", "{}", c.headers);
    EXPECT_EQ(got.status, 401) << c.name;
    EXPECT_EQ(got.headers.get("WWW-Authenticate"), "Bearer") << c.name;
    EXPECT_EQ(got.error(), "worker authentication required") << c.name;
  }
}

TEST_F(WorkerAPI, LeaseRequestAndWait) {
  const std::string credential = registered("builder");
  for (const char* query : {"?wait_seconds=21", "?wait_seconds=-1", "?wait_seconds=soon"}) {
    auto r = lease(credential, query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.error(), "worker wait must be between zero and twenty seconds") << query;
  }
  for (const bj::value& body : {bj::value(bj::object{{"wait", 1}}), bj::value(bj::array{}), bj::value(nullptr)}) {
    auto r = post("/api/v1/workers/lease", body, credential);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), "worker lease request must be empty JSON");
  }
  // A zero wait never sleeps for a retry: even a request whose client has already gone, which
  // a retry's sleep would drop unanswered, gets its 204.
  std::stop_source gone;
  gone.request_stop();
  bool answered = false, aborted = false;
  auto none = call("POST", "/api/v1/workers/lease?wait_seconds=0", "{}",
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential}}, gone.get_token(),
                   &answered, &aborted);
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(none.body.empty());
  EXPECT_TRUE(answered);
  EXPECT_FALSE(aborted);

  // A job queued while the request waits is handed out by the next poll. The wait is the
  // longest allowed so that a slow machine still queues the job within it; the poll returns
  // as soon as it finds the job.
  std::thread later([&] {
    std::this_thread::sleep_for(700ms);
    enqueue("one");
  });
  auto got = lease(credential, "?wait_seconds=20");
  later.join();
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = got.json();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"job", "attempt", "lease_token", "worker_labels"}));
  EXPECT_TRUE(v.at("worker_labels").is_null());
  EXPECT_EQ(v.at("job").at("Plan").at("artifact").at("name").as_string(), "shop");
  EXPECT_EQ(v.at("attempt").at("CompletedAt").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(v.at("attempt").at("Receipt").is_null());
}

// One waiting poll per worker: while one waits, the same worker's next poll answers "no job"
// at once instead of holding a second handler; another worker may still wait.
TEST_F(WorkerAPI, OneWaitingLeasePerWorker) {
  const std::string credential = registered("builder"), other = registered("other");
  std::stop_source gone;
  gone.request_stop();
  // A poll whose client has gone: answered only when refused a wait; a granted wait drops it.
  auto answered_at_once = [&](const std::string& who) {
    bool answered = false;
    auto r = call("POST", "/api/v1/workers/lease?wait_seconds=20", "{}",
                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + who}}, gone.get_token(), &answered);
    return answered && r.status == 204;
  };
  std::stop_source first;
  auto start_first = [&] {
    return std::async(std::launch::async, [&] {
      return call("POST", "/api/v1/workers/lease?wait_seconds=20", "{}",
                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential}}, first.get_token());
    });
  };
  auto waiting = start_first();
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !refused && std::chrono::steady_clock::now() < until;) {
    // The first poll may not wait yet, or have been refused its wait by a probe: start it again.
    if (waiting.wait_for(0s) == std::future_status::ready) waiting = start_first();
    refused = answered_at_once(credential);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(answered_at_once(other));
  first.request_stop();
  waiting.wait();
}

TEST_F(WorkerAPI, ALongPollEndsSilentlyWhenTheClientGoes) {
  const std::string credential = registered("builder");
  std::stop_source client;
  Response r;
  bool answered = true, aborted = false;
  const auto started = std::chrono::steady_clock::now();
  std::thread poll([&] {
    r = call("POST", "/api/v1/workers/lease?wait_seconds=20", "{}",
             {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential}}, client.get_token(),
             &answered, &aborted);
  });
  std::this_thread::sleep_for(300ms);  // lets the poll begin waiting; a stop before that ends it the same way
  client.request_stop();
  poll.join();
  // Well short of the poll's 20 s: the client's going ended it, not the wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(aborted);  // the connection is dropped, never closed as an empty 200
  EXPECT_TRUE(r.body.empty());
}

TEST_F(WorkerAPI, HeartbeatsProgressAndRevocation) {
  const std::string mine = registered("builder"), theirs = registered("other");
  auto job = enqueue("one");
  auto l = leased(mine);
  const bj::object hb{{"attempt_id", l.Attempt.ID}, {"lease_token", l.LeaseToken}};
  auto r = post("/api/v1/workers/heartbeat", hb, mine);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bj::serialize(r.json()),
            R"({"accepted":true,"lease_expires_at":")" + timefmt::rfc3339(console.pw.now() + 120s) + R"("})");
  for (const auto& bad : {bj::object{{"attempt_id", l.Attempt.ID}}, bj::object{{"attempt", 1}}})
    EXPECT_EQ(post("/api/v1/workers/heartbeat", bad, mine).error(), "worker heartbeat request is invalid");
  EXPECT_EQ(post("/api/v1/workers/heartbeat", hb, theirs).error(), "worker heartbeat is stale or invalid");

  bj::object progress{{"attempt_id", l.Attempt.ID}, {"lease_token", l.LeaseToken}, {"sequence", 1},
                      {"kind", "step.started"}, {"summary", "Running the tests."}};
  r = post("/api/v1/workers/progress", progress, mine);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"accepted\":true,\"sequence\":1}\n");
  EXPECT_EQ(post("/api/v1/workers/progress", progress, mine).error(), "worker progress is stale or invalid");
  progress["sequence"] = 0;
  EXPECT_EQ(post("/api/v1/workers/progress", progress, mine).error(), "worker progress request is invalid");

  // A revoked worker is refused at the guard; its job is at once another worker's.
  ASSERT_TRUE(service.Revoke("local:root", worker(mine).ID, "decommissioned"));
  r = post("/api/v1/workers/heartbeat", hb, mine);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "worker authentication required");
  auto next = lease(theirs);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.json().at("job").at("ID").as_string(), job.ID);

  // A lease not renewed for 121 seconds is stale.
  const bj::object their_hb{{"attempt_id", next.json().at("attempt").at("ID")},
                            {"lease_token", next.json().at("lease_token")}};
  console.pw.advance(121);
  EXPECT_EQ(post("/api/v1/workers/heartbeat", their_hb, theirs).status, 409);
}

TEST_F(WorkerAPI, ResumableAndWholeUploads) {
  const std::string credential = registered("builder");
  enqueue("one");
  auto l = leased(credential);
  const std::string content = "0123456789", digest = crypto::sha256_hex(content);
  const Fields octets{{"Content-Type", "application/octet-stream"}};
  auto chunk = [&](const std::string& range, const std::string& bytes) {
    Fields h = octets;
    h.emplace_back("Content-Range", range);
    return blob("PUT", l, digest, credential, bytes, h);
  };
  auto position = [&] {
    auto r = blob("HEAD", l, digest, credential, "", {{"X-Vost-Blob-Size", "10"}});
    EXPECT_EQ(r.status, 200);
    return std::string(r.headers.get("X-Vost-Received")) + "/" + std::string(r.headers.get("X-Vost-Complete"));
  };

  EXPECT_EQ(position(), "0/false");
  auto r = chunk("bytes 0-4/10", "01234");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"stored":false,"sha256":")" + digest + R"(","size":0,"received":5})" "\n");
  r = chunk("bytes 0-4/10", "01234");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "worker blob range, digest, or committed offset does not match");
  EXPECT_EQ(position(), "5/false");
  r = chunk("bytes 5-9/10", "5678");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "worker blob content range is invalid");
  r = chunk("bytes 5-9/10", "56789");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"stored":true,"sha256":")" + digest + R"(","size":10,"received":10})" "\n");
  EXPECT_EQ(position(), "10/true");

  const std::string other = "whole blob";
  r = blob("PUT", l, crypto::sha256_hex("something else"), credential, other, octets);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.error(), "worker blob digest or length does not match");
  EXPECT_TRUE(service.CAS.Stat(crypto::sha256_hex("something else")).error().is(ErrorKind::not_found));
  EXPECT_TRUE(service.CAS.Stat(crypto::sha256_hex(other)).error().is(ErrorKind::not_found));
  r = blob("PUT", l, crypto::sha256_hex(other), credential, other, octets);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"stored":true,"sha256":")" + crypto::sha256_hex(other) + R"(","size":10})" "\n");

  EXPECT_EQ(blob("PUT", l, digest, credential, content, {{"Content-Type", "application/octet-stream; x=y"}}).error(),
            "worker blob upload is invalid");
  EXPECT_EQ(blob("HEAD", l, digest, credential, "", {{"X-Vost-Blob-Size", "ten"}}).status, 400);
  auto stranger = l;
  stranger.LeaseToken = "vls1_" + std::string(43, 'A');
  r = blob("PUT", stranger, digest, credential, content, octets);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "worker lease is invalid");
}

// Lines of the error log written while it lives.
struct ErrorLines {
  ErrorLines() {
    errorlog::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~ErrorLines() { errorlog::SetSink({}); }
  bool has(std::string_view a, std::string_view b) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    });
  }
  std::vector<std::string> lines;
};

// Writes past limit bytes of any file fail with EFBIG while it lives, as on a full disk.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old;
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_DFL);
  }
  rlimit old{};
};

// The console's own storage failures are logged and answered 503, which a worker retries;
// the worker's own mistakes keep their fixed answers.
TEST_F(WorkerAPI, StorageFailuresAreTheConsolesOwn) {
  const std::string credential = registered("builder");
  enqueue("one");
  auto l = leased(credential);
  // Sizes past the store's write-ahead log, which the limit must leave alone.
  constexpr std::size_t kLimit = 8 << 20, kFirst = 10 << 20, kSecond = 2 << 20;
  const std::string data = std::string(kFirst + kSecond, 'x'), digest = crypto::sha256_hex(data);
  const std::string total = std::to_string(data.size());
  const Fields octets{{"Content-Type", "application/octet-stream"}};
  auto chunk = [&](std::size_t from, std::size_t n) {
    Fields h = octets;
    h.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(from + n - 1) + "/" + total);
    return blob("PUT", l, digest, credential, data.substr(from, n), h);
  };
  auto position = [&] { return blob("HEAD", l, digest, credential, "", {{"X-Vost-Blob-Size", total}}); };

  {
    ErrorLines log;
    FileSizeLimit full(kLimit);
    auto r = chunk(0, kFirst);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), "worker blob storage is unavailable");
    r = blob("PUT", l, digest, credential, data, octets);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_TRUE(log.has("worker blob storage failed", "could not be persisted")) << ::testing::PrintToString(log.lines);
  }
  auto at = position();
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(at.headers.get("X-Vost-Received"), "0");
  EXPECT_EQ(chunk(0, kFirst).status, 202);

  {
    ErrorLines log;
    const std::string root = console.pw.dir.file("cas");
    ::chmod(root.c_str(), 0750);
    EXPECT_EQ(position().status, 503);
    EXPECT_EQ(chunk(kFirst, kSecond).status, 503);
    EXPECT_EQ(blob("PUT", l, digest, credential, data, octets).status, 503);
    ::chmod(root.c_str(), 0700);
    EXPECT_TRUE(log.has("worker blob storage failed", "CAS root must be a private real directory"));
  }

  // The worker's own mistakes are no failure of the console's and go unlogged.
  ErrorLines log;
  auto r = chunk(0, 1 << 20);
  EXPECT_EQ(r.status, 409);
  r = blob("PUT", l, crypto::sha256_hex("other"), credential, "bytes", octets);
  EXPECT_EQ(r.status, 422);
  r = blob("HEAD", l, digest, credential, "", {{"X-Vost-Blob-Size", "100"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "worker blob upload state is invalid");
  EXPECT_EQ(log.lines, std::vector<std::string>{});
  r = chunk(kFirst, kSecond);
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST_F(WorkerAPI, CompletionThroughTheAPI) {
  const std::string credential = registered("builder");
  enqueue("one");
  auto l = leased(credential);
  const Fields octets{{"Content-Type", "application/octet-stream"}};
  const std::string artifact = "artifact bytes", sbom = "sbom bytes";
  for (const auto& bytes : {artifact, sbom})
    ASSERT_EQ(blob("PUT", l, crypto::sha256_hex(bytes), credential, bytes, octets).status, 201);
  auto receipt = ReceiptFor(l.Job, worker(credential), crypto::sha256_hex(artifact), crypto::sha256_hex(sbom),
                            console.pw.now());
  const bj::object body{{"attempt_id", l.Attempt.ID},
                        {"lease_token", l.LeaseToken},
                        {"succeeded", true},
                        {"receipt", bj::parse(buildreceipt::Encode(receipt))},
                        {"artifact_sha256", crypto::sha256_hex(artifact)},
                        {"sbom_sha256", crypto::sha256_hex(sbom)}};
  EXPECT_EQ(post("/api/v1/workers/complete", bj::object{{"attempt_id", 7}}, credential).error(),
            "worker completion request is invalid");
  // The answer does not wait for the forge, and a worker that hangs up does not stop the post:
  // the status goes out once the forge answers. (The post gives up waiting after 10 s, so that
  // a completion that waits for it fails here rather than hanging.)
  std::mutex mu;
  std::condition_variable forge_answers;
  bool answered = false;
  std::vector<std::string> posted;
  service.Tasks = &tasks;
  service.Status = [&](const std::stop_token& stop, const store::BuildJob&, std::string_view state,
                       std::string_view) -> vost::Status {
    std::unique_lock lock(mu);
    forge_answers.wait_for(lock, 10s, [&] { return answered; });
    posted.push_back(stop.stop_requested() ? "cancelled" : std::string(state));
    forge_answers.notify_all();
    return {};
  };
  std::stop_source gone;
  gone.request_stop();
  auto r = call("POST", "/api/v1/workers/complete", json::encode(body),
                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + credential}}, gone.get_token());
  ASSERT_EQ(r.status, 200) << r.body;
  {
    std::unique_lock lock(mu);
    EXPECT_EQ(posted, std::vector<std::string>{}) << "the answer waited for the forge";
    answered = true;
    forge_answers.notify_all();
    forge_answers.wait_for(lock, 30s, [&] { return !posted.empty(); });
  }
  EXPECT_EQ(posted, std::vector<std::string>{"success"});
  EXPECT_EQ(r.body, R"({"completed":true,"attempt_id":")" + l.Attempt.ID + R"("})" "\n");
  EXPECT_EQ(console.store->BuildJob(l.Job.ID)->Status, "succeeded");
  // A refusal names its check in the error log only.
  ErrorLines log;
  r = post("/api/v1/workers/complete", body, credential);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "worker completion is stale or invalid");
  EXPECT_TRUE(log.has("worker completion refused", "worker completion is stale or invalid"));
}

}  // namespace
}  // namespace vost::testing
