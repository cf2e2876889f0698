// vost-collector-sim: the outside event collector the console exports its event log to, as
// far as the console uses it. Plain HTTP on loopback, meant to sit behind tools/tls-proxy.
//
//   vost-collector-sim -credential-file FILE [-listen 127.0.0.1:0] [-port-file FILE]
//                      [-fault-file FILE] [-path /v1/events]
//
// POST PATH takes a batch: "Authorization: Bearer <the credential file's content>" (401),
// "Content-Type: application/json" (415), a body {"events":[...],"schema_version":1} whose
// events each carry an "id" (400), and "Idempotency-Key" equal to the last event's ID (400).
// The credential file is read on every request, so a rotation takes effect at once. An
// accepted batch is recorded and answered 200 {"accepted":N}.
//
// GET /status answers what was recorded: {"batches","events","unique_events",
// "duplicate_events","duplicate_batches","keys":[...],"sizes":[...]}, with "ids" (the unique
// event IDs in arrival order) when asked with ?ids=1. GET /last-body answers the last
// accepted body as it came. POST /reset forgets everything.
//
// Faults, one line in the fault file, read on every batch request. A count K (default 1)
// limits a fault to the next K batch requests after the line was written:
//   status N [K]      answer status N without recording
//   redirect [K]      302 to the same path on elsewhere.<host>
//   delay MS [K]      wait MS before answering; a client that gives up first is not recorded
//   lost [K]          record the batch, then close the connection without answering
//   oversize [K]      record the batch, answer 200 with a 1 MiB body
//   unauthorized      401 until the credential file's content changes from what it was when
//                     the fault was first seen
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/serve.hpp"
#include "platform/flags.hpp"
#include "platform/http/server.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

using namespace vost;
namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxBody = 64 << 20;

int usage_error(const std::string& message) {
  std::cerr << "vost-collector-sim: " << message << "\n";
  return 2;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Fault {
  std::string mode;
  long value = 0;
  long count = 1;
};

Fault parse_fault(const std::string& text) {
  std::istringstream in(text);
  Fault f;
  in >> f.mode;
  if (f.mode == "status" || f.mode == "delay") in >> f.value;
  if (!(in >> f.count)) f.count = 1;
  return f;
}

// Thrown to drop the connection without an answer: the server closes it unanswered.
struct LostAcknowledgement : std::exception {
  const char* what() const noexcept override { return "collector-sim: acknowledgement lost on purpose"; }
};

struct Settings {
  std::string credential_file;
  std::string fault_file;
  std::string path;
};

class Collector {
 public:
  explicit Collector(Settings s) : s_(std::move(s)) {}

  void serve(httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (req.path == "/status" && req.method == "GET") return status(req, w);
    if (req.path == "/last-body" && req.method == "GET") {
      std::lock_guard lock(mu_);
      w.headers().set("Content-Type", "application/json");
      (void)w.write(last_body_);
      return;
    }
    if (req.path == "/reset" && req.method == "POST") {
      std::lock_guard lock(mu_);
      ids_.clear();
      order_.clear();
      keys_.clear();
      sizes_.clear();
      key_set_.clear();
      events_ = duplicates_ = duplicate_batches_ = 0;
      last_body_.clear();
      return reply(w, 200, bj::object{{"reset", true}});
    }
    if (req.path != s_.path) return reply(w, 404, bj::object{{"error", "not found"}});
    if (req.method != "POST") return reply(w, 405, bj::object{{"error", "method not allowed"}});
    batch(req, w);
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static void reply(httpserver::ResponseWriter& w, int status, const bj::object& body) {
    w.headers().set("Content-Type", "application/json");
    w.write_header(status);
    (void)w.write(json::encode(body));
  }

  // The fault for this request, counting it against the fault's allowance.
  Fault take_fault(const std::string& credential) {
    std::string text = read_text(s_.fault_file);
    std::lock_guard lock(mu_);
    if (text != fault_text_) {
      fault_text_ = text;
      fault_used_ = 0;
      rotated_from_ = credential;
    }
    Fault f = parse_fault(text);
    if (f.mode.empty()) return f;
    if (f.mode == "unauthorized") {
      if (credential == rotated_from_) return f;
      return {};
    }
    if (fault_used_ >= f.count) return {};
    ++fault_used_;
    return f;
  }

  void batch(httpserver::Request& req, httpserver::ResponseWriter& w) {
    std::string credential(text::trim_space(read_text(s_.credential_file)));
    Fault fault = take_fault(credential);
    if (fault.mode == "status") return reply(w, static_cast<int>(fault.value), bj::object{{"error", "fault"}});
    if (fault.mode == "redirect") {
      w.headers().set("Location", "https://elsewhere." + req.host + req.target);
      return reply(w, 302, bj::object{});
    }
    if (fault.mode == "unauthorized" || credential.empty() ||
        req.headers.get("Authorization") != "Bearer " + credential)
      return reply(w, 401, bj::object{{"error", "unauthorized"}});
    if (req.headers.get("Content-Type") != "application/json")
      return reply(w, 415, bj::object{{"error", "unsupported media type"}});

    auto body = httpserver::read_body(req, kMaxBody + 1);
    if (!body || body->size() > kMaxBody) return reply(w, 400, bj::object{{"error", "body"}});
    auto ids = event_ids(*body);
    if (!ids || ids->empty() || req.headers.get("Idempotency-Key") != ids->back())
      return reply(w, 400, bj::object{{"error", "invalid batch"}});

    if (fault.mode == "delay") {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, req.stop, std::chrono::milliseconds(fault.value), [&] { return released_; });
      if (req.stop.stop_requested()) return;  // the client gave up: nothing was delivered
    }
    record(*body, *ids, req.headers.get("Idempotency-Key"));
    if (fault.mode == "lost") throw LostAcknowledgement();
    w.headers().set("Content-Type", "application/json");
    w.write_header(200);
    if (fault.mode == "oversize") {
      (void)w.clear_write_deadline();
      (void)w.write(std::string(1 << 20, ' '));
    }
    (void)w.write(json::encode(bj::object{{"accepted", ids->size()}}));
  }

  static std::optional<std::vector<std::string>> event_ids(const std::string& body) {
    auto v = json::parse(body);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    if (o.size() != 2 || !o.contains("events") || !o.contains("schema_version")) return std::nullopt;
    const auto* version = o.if_contains("schema_version");
    if (!version->is_int64() || version->as_int64() != 1 || !o.at("events").is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& e : o.at("events").as_array()) {
      const auto* id = e.is_object() ? e.as_object().if_contains("id") : nullptr;
      if (!id || !id->is_string()) return std::nullopt;
      ids.emplace_back(id->as_string());
    }
    return ids;
  }

  void record(const std::string& body, const std::vector<std::string>& ids, std::string_view key) {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      if (ids_.insert(id).second) order_.push_back(id);
      else ++duplicates_;
    }
    events_ += ids.size();
    if (!key_set_.insert(std::string(key)).second) ++duplicate_batches_;
    keys_.emplace_back(key);
    sizes_.push_back(ids.size());
    last_body_ = body;
  }

  void status(httpserver::Request& req, httpserver::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    bj::array keys, sizes;
    for (const auto& k : keys_) keys.emplace_back(k);
    for (auto n : sizes_) sizes.emplace_back(n);
    bj::object out{{"batches", keys_.size()},           {"events", events_},
                   {"unique_events", ids_.size()},     {"duplicate_events", duplicates_},
                   {"duplicate_batches", duplicate_batches_}, {"keys", std::move(keys)},
                   {"sizes", std::move(sizes)}};
    if (req.query == "ids=1") {
      bj::array ids;
      for (const auto& id : order_) ids.emplace_back(id);
      out["ids"] = std::move(ids);
    }
    reply(w, 200, out);
  }

  Settings s_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  std::string fault_text_;
  long fault_used_ = 0;
  std::string rotated_from_;
  std::unordered_set<std::string> ids_;
  std::vector<std::string> order_;
  std::set<std::string> key_set_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> sizes_;
  std::size_t events_ = 0, duplicates_ = 0, duplicate_batches_ = 0;
  std::string last_body_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  flags::FlagSet fs("vost-collector-sim");
  Settings s;
  std::string listen, port_file;
  fs.text("credential-file", &s.credential_file, "", "file holding the bearer credential, read on every request");
  fs.text("listen", &listen, "127.0.0.1:0", "address to serve plain HTTP on (port 0: any free port)");
  fs.text("port-file", &port_file, "", "file to write the port to once serving");
  fs.text("fault-file", &s.fault_file, "", "file holding the fault, read on every batch");
  fs.text("path", &s.path, "/v1/events", "path that takes batches");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (!rest->empty()) return usage_error("unexpected argument " + rest->front());
  if (s.credential_file.empty()) return usage_error("-credential-file is required");

  sigset_t stops = sim::BlockStopSignals();
  Collector collector(std::move(s));
  httpserver::Options options;
  options.max_handlers = 64;
  httpserver::Server server([&](httpserver::Request& req, httpserver::ResponseWriter& w) { collector.serve(req, w); },
                            options);
  return sim::Serve("vost-collector-sim", server, listen, port_file, stops, [&] { collector.release(); });
}
