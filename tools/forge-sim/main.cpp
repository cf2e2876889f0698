// vost-forge-sim: a forge for tests and the local installation. It serves the repository API
// the console calls (commits, contents, archives, trees, statuses) and Git smart HTTP
// (upload-pack only, through git http-backend) from bare repositories under
// <repos>/<owner>/<name>.git, over plain HTTP behind the local TLS proxy.
//
//   vost-forge-sim serve -repos DIR -state DIR -token-file FILE [-listen 127.0.0.1:0] [-address-file FILE]
//   vost-forge-sim -state DIR fault NAME [VALUE] | fault -clear NAME
//   vost-forge-sim payload -owner O -repo R -sender S -ref REF -after SHA [-before SHA]
//
// Posted statuses are appended to <state>/statuses.jsonl, one JSON object a line with
// "owner", "repo", "sha", "context", "state", "description" and "target_url"; every request's
// method and target to <state>/requests.log, and its method, path and "Authorization" value to
// <state>/authorization.log.
//
// Faults are files under <state>/faults/, read on every request:
//   delay SECONDS        wait before answering (fractions allowed)
//   redirect [PREFIX]    answer API calls with 302 to PREFIX + "/_sim/hop" + the request
//                        target (an empty PREFIX stays on the origin)
//   content-type [TYPE]  label every answer TYPE (default "text/html; charset=utf-8")
//   truncated-tree       trees report "truncated": true
//   oversized            JSON answers past 512 KiB; archives declare 512 MiB plus one byte
//   status-code CODE     status posts answer CODE and record nothing
//   commit-sha SHA       commits report SHA as their identity
//   rate BYTES           archive and Git answer bodies go out at BYTES a second
//   stall BYTES          archive and Git answer bodies stop after BYTES until the client hangs up
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "git.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"
#include "platform/http/server.hpp"
#include "platform/json.hpp"

namespace bj = boost::json;
using namespace vost;
using forgesim::Repo;

namespace {

struct Failure {
  std::string message;
};
[[noreturn]] void die(std::string message) { throw Failure{std::move(message)}; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = encoding::decode_hex(s.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

class Sim {
 public:
  Sim(std::string repos, std::string state, std::string token)
      : repos_(std::move(repos)), state_(std::move(state)), token_(std::move(token)) {}

  void serve(httpserver::Request& req, httpserver::ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      std::ofstream(state_ + "/requests.log", std::ios::app) << req.method << " " << req.target << "\n";
      // Which credentials reached the forge, so tests can tell whose they were.
      std::ofstream(state_ + "/authorization.log", std::ios::app)
          << req.method << " " << req.path << " " << req.headers.get("Authorization") << "\n";
    }
    if (auto delay = fault("delay")) {
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(std::atof(delay->c_str()) * 1000));
      while (std::chrono::steady_clock::now() < until && !req.stop.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string path = req.path;
    bool hopped = false;
    if (path.starts_with("/_sim/hop/")) {
      path = path.substr(9);
      hopped = true;
    }
    auto parts = split(std::string_view(path).substr(1));
    if (parts.size() >= 5 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "repos") return api(req, w, parts, hopped);
    if (parts.size() >= 3 && parts[1].ends_with(".git")) return smart_http(req, w, parts);
    json_answer(w, 404, bj::object{{"message", "not found"}});
  }

 private:
  std::optional<std::string> fault(const std::string& name) const {
    auto bytes = files::read_bounded(state_ + "/faults/" + name, 4096);
    if (!bytes) return std::nullopt;
    std::string v = *bytes;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }

  // How a streamed answer body goes out under the "rate" and "stall" faults.
  struct Pace {
    std::uint64_t rate = 0;  // bytes a second; 0: as fast as the client takes them
    std::optional<std::uint64_t> stall;
    std::uint64_t sent = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  Pace pace() const {
    Pace p;
    if (auto r = fault("rate")) p.rate = std::strtoull(r->c_str(), nullptr, 10);
    if (auto s = fault("stall")) p.stall = std::strtoull(s->c_str(), nullptr, 10);
    return p;
  }
  // False once the body cannot go on.
  static bool paced_write(httpserver::Request& req, httpserver::ResponseWriter& w, Pace& p, std::string_view bytes) {
    while (!bytes.empty()) {
      if (p.stall && p.sent >= *p.stall) {
        (void)w.flush();
        // Silent until the client gives up (or ten minutes, so that nothing hangs for ever).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!req.stop.stop_requested() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      }
      std::size_t n = bytes.size();
      if (p.rate) n = std::min<std::size_t>(n, std::max<std::uint64_t>(p.rate / 20, 1));
      if (p.stall) n = std::min<std::size_t>(n, *p.stall - p.sent);
      if (!w.write(bytes.substr(0, n))) return false;
      p.sent += n;
      bytes.remove_prefix(n);
      if (p.rate) {
        if (!w.flush()) return false;
        std::this_thread::sleep_until(p.start + std::chrono::microseconds(p.sent * 1'000'000 / p.rate));
      }
    }
    return true;
  }

  void set_type(httpserver::ResponseWriter& w, std::string_view type) const {
    auto wrong = fault("content-type");
    w.headers().set("Content-Type", wrong ? (wrong->empty() ? "text/html; charset=utf-8" : *wrong) : std::string(type));
  }

  void json_answer(httpserver::ResponseWriter& w, int status, bj::value v) const {
    std::string body = json::encode(v);
    if (fault("oversized") && v.is_object()) {
      v.get_object()["padding"] = std::string(600 << 10, 'x');
      body = json::encode(v);
    }
    set_type(w, "application/json;charset=utf-8");
    w.headers().set("Content-Length", std::to_string(body.size()));
    w.write_header(status);
    (void)w.write(body);
  }

  bool api_token(const httpserver::Request& req) const {
    return req.headers.get("Authorization") == "token " + token_;
  }

  void api(httpserver::Request& req, httpserver::ResponseWriter& w, const std::vector<std::string>& p, bool hopped) {
    if (!api_token(req)) return json_answer(w, 401, bj::object{{"message", "token is required"}});
    if (auto prefix = fault("redirect"); prefix && !hopped) {
      w.headers().set("Location", *prefix + "/_sim/hop" + req.target);
      w.write_header(302);
      return;
    }
    auto repo = Repo::Find(repos_, p[3], p[4]);
    if (!repo) return json_answer(w, 404, bj::object{{"message", "repository not found"}});
    std::vector<std::string> rest(p.begin() + 5, p.end());
    const std::string& m = req.method;
    if (m == "GET" && rest.size() == 3 && rest[0] == "git" && rest[1] == "commits") return commit(w, *repo, rest[2]);
    if (m == "GET" && rest.size() == 3 && rest[0] == "git" && rest[1] == "trees") return tree(req, w, *repo, rest[2]);
    if (m == "GET" && rest.size() >= 2 && rest[0] == "contents") {
      std::string file;
      for (std::size_t i = 1; i < rest.size(); ++i) file += (i > 1 ? "/" : "") + rest[i];
      return contents(req, w, *repo, file);
    }
    if (m == "GET" && rest.size() == 2 && rest[0] == "archive" && rest[1].ends_with(".tar.gz"))
      return archive(req, w, *repo, rest[1].substr(0, rest[1].size() - 7));
    if (rest.size() == 2 && rest[0] == "statuses") {
      if (m == "POST") return post_status(req, w, p[3], p[4], rest[1]);
      if (m == "GET") return list_statuses(w, p[3], p[4], rest[1]);
    }
    json_answer(w, 404, bj::object{{"message", "not found"}});
  }

  void commit(httpserver::ResponseWriter& w, const Repo& repo, const std::string& sha) {
    auto c = encoding::is_git_object_name(sha) ? repo.commit(sha) : std::nullopt;
    if (!c) return json_answer(w, 404, bj::object{{"message", "commit not found"}});
    auto tree = repo.tree(*c);
    std::string reported = fault("commit-sha").value_or(*c);
    json_answer(w, 200, bj::object{{"url", ""}, {"sha", reported}, {"tree", bj::object{{"sha", tree.value_or("")}}},
                                   {"commit", bj::object{{"message", "simulated"}}}});
  }

  void contents(httpserver::Request& req, httpserver::ResponseWriter& w, const Repo& repo, const std::string& file) {
    std::string ref = query_value(req.query, "ref");
    auto bytes = repo.file(ref.empty() ? "HEAD" : ref, file);
    if (!bytes) return json_answer(w, 404, bj::object{{"message", "file not found"}});
    // Line feeds inside the encoding, as some forges send them.
    std::string b64 = encoding::base64(*bytes), wrapped;
    for (std::size_t i = 0; i < b64.size(); i += 60) wrapped += b64.substr(i, 60) + "\n";
    json_answer(w, 200, bj::object{{"name", file.substr(file.rfind('/') + 1)},
                                   {"path", file},
                                   {"sha", repo.file_id(ref.empty() ? "HEAD" : ref, file).value_or("")},
                                   {"type", "file"},
                                   {"size", bytes->size()},
                                   {"encoding", "base64"},
                                   {"content", wrapped}});
  }

  void tree(httpserver::Request& req, httpserver::ResponseWriter& w, const Repo& repo, const std::string& ref) {
    auto entries = repo.entries(ref);
    if (!entries) return json_answer(w, 404, bj::object{{"message", "tree not found"}});
    bool recursive = query_value(req.query, "recursive") == "true";
    bj::array list;
    for (const auto& e : *entries)
      if (recursive || e.path.find('/') == std::string::npos)
        list.push_back(bj::object{{"path", e.path}, {"mode", e.mode}, {"type", e.type}, {"sha", e.sha}});
    json_answer(w, 200, bj::object{{"sha", repo.tree(*repo.commit(ref)).value_or("")},
                                   {"tree", std::move(list)},
                                   {"truncated", fault("truncated-tree").has_value()}});
  }

  void archive(httpserver::Request& req, httpserver::ResponseWriter& w, const Repo& repo, const std::string& sha) {
    auto c = repo.commit(sha);
    if (!c) return json_answer(w, 404, bj::object{{"message", "commit not found"}});
    if (fault("oversized")) {
      // Declares more than any archive may hold; the console should hang up after the head.
      const std::uint64_t declared = (std::uint64_t{512} << 20) + 1;
      set_type(w, "application/octet-stream");
      w.headers().set("Content-Length", std::to_string(declared));
      w.write_header(200);
      std::string zeros(1 << 20, '\0');
      for (std::uint64_t sent = 0; sent < declared;) {
        auto n = std::min<std::uint64_t>(zeros.size(), declared - sent);
        if (!w.write(std::string_view(zeros).substr(0, n))) return;
        sent += n;
      }
      return;
    }
    std::string tmp = state_ + "/tmp/archive-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_) + ".tar.gz";
    if (!repo.archive(*c, tmp)) return json_answer(w, 500, bj::object{{"message", "archive failed"}});
    std::ifstream in(tmp, std::ios::binary);
    ::unlink(tmp.c_str());
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    set_type(w, "application/octet-stream");
    w.headers().set("Content-Length", std::to_string(size));
    w.write_header(200);
    Pace p = pace();
    std::string buf(1 << 16, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0 && !paced_write(req, w, p, std::string_view(buf.data(), static_cast<std::size_t>(in.gcount()))))
        return;
    }
  }

  void post_status(httpserver::Request& req, httpserver::ResponseWriter& w, const std::string& owner,
                   const std::string& repo, const std::string& sha) {
    auto body = httpserver::read_body(req, 1 << 20);
    auto v = body ? json::parse(*body) : Result<bj::value>(fail("unreadable"));
    if (!v || !v->is_object()) return json_answer(w, 400, bj::object{{"message", "invalid status"}});
    const auto& o = v->get_object();
    auto text = [&](std::string_view key) -> std::string {
      auto* m = o.if_contains(key);
      return m && m->is_string() ? std::string(m->get_string()) : std::string();
    };
    static const std::set<std::string> states = {"pending", "success", "error", "failure", "warning"};
    if (!states.count(text("state")) || !encoding::is_git_object_name(sha))
      return json_answer(w, 422, bj::object{{"message", "invalid status"}});
    if (auto code = fault("status-code")) return json_answer(w, std::atoi(code->c_str()), bj::object{{"message", "fault"}});
    bj::object record{{"owner", owner},           {"repo", repo},
                      {"sha", sha},               {"context", text("context")},
                      {"state", text("state")},   {"description", text("description")},
                      {"target_url", text("target_url")}};
    {
      std::lock_guard lock(mu_);
      std::ofstream(state_ + "/statuses.jsonl", std::ios::app) << json::encode(record) << "\n";
      record["id"] = ++status_ids_;
    }
    json_answer(w, 201, record);
  }

  void list_statuses(httpserver::ResponseWriter& w, const std::string& owner, const std::string& repo,
                     const std::string& sha) {
    bj::array out;
    std::lock_guard lock(mu_);
    std::ifstream in(state_ + "/statuses.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (!v || !v->is_object()) continue;
      const auto& o = v->get_object();
      if (o.at("owner") == owner.c_str() && o.at("repo") == repo.c_str() && o.at("sha") == sha.c_str()) out.push_back(*v);
    }
    json_answer(w, 200, out);
  }

  // Git smart HTTP, read side only: the discovery and upload-pack requests of a clone or fetch.
  void smart_http(httpserver::Request& req, httpserver::ResponseWriter& w, const std::vector<std::string>& p) {
    std::string owner = p[0], name = p[1].substr(0, p[1].size() - 4);
    std::string endpoint;
    for (std::size_t i = 2; i < p.size(); ++i) endpoint += (i > 2 ? "/" : "") + p[i];
    auto expected = "Basic " + encoding::base64(owner + ":" + token_);
    if (req.headers.get("Authorization") != expected) {
      w.headers().set("WWW-Authenticate", "Basic realm=\"forge\"");
      return httpserver::text_error(w, 401, "authentication required");
    }
    auto repo = Repo::Find(repos_, owner, name);
    bool discovery = req.method == "GET" && endpoint == "info/refs" && req.query == "service=git-upload-pack";
    bool upload = req.method == "POST" && endpoint == "git-upload-pack" && req.query.empty();
    if (!repo) return httpserver::text_error(w, 404, "repository not found");
    if (!discovery && !upload) return httpserver::text_error(w, 403, "only upload-pack is served");
    std::optional<std::string> input;
    if (upload) {
      auto body = httpserver::read_body(req, (16 << 20) + 1);
      if (!body || body->size() > (16u << 20)) return httpserver::text_error(w, 413, "request too large");
      input = std::move(*body);
    }
    std::vector<std::string> env = {"GIT_PROJECT_ROOT=" + repos_, "GIT_HTTP_EXPORT_ALL=1",
                                    "PATH_INFO=/" + owner + "/" + name + ".git/" + endpoint,
                                    "QUERY_STRING=" + req.query, "REQUEST_METHOD=" + req.method,
                                    "REMOTE_USER=" + owner, "REMOTE_ADDR=127.0.0.1"};
    if (input) {
      env.push_back("CONTENT_TYPE=" + std::string(req.headers.get("Content-Type")));
      env.push_back("CONTENT_LENGTH=" + std::to_string(input->size()));
    }
    if (auto proto = req.headers.get("Git-Protocol"); !proto.empty()) env.push_back("GIT_PROTOCOL=" + std::string(proto));
    // Git compresses larger requests; http-backend inflates them itself.
    if (auto coding = req.headers.get("Content-Encoding"); !coding.empty())
      env.push_back("HTTP_CONTENT_ENCODING=" + std::string(coding));
    auto r = forgesim::git({"http-backend"}, env, std::move(input), 256 << 20);
    if (!r || !r->success()) return httpserver::text_error(w, 500, "git http-backend failed");
    // CGI answer: header lines, a blank line, the body.
    std::string_view out = r->out;
    auto end = out.find("\r\n\r\n");
    std::size_t skip = 4;
    if (auto lf = out.find("\n\n"); lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
      end = lf;
      skip = 2;
    }
    if (end == std::string_view::npos) return httpserver::text_error(w, 500, "git http-backend answer is malformed");
    int status = 200;
    std::string_view head = out.substr(0, end);
    while (!head.empty()) {
      auto nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (httpserver::iequals(name, "Status")) status = std::atoi(std::string(value).c_str());
      else if (httpserver::iequals(name, "Content-Type")) set_type(w, value);
      else w.headers().set(name, value);
    }
    std::string_view body = out.substr(end + skip);
    w.headers().set("Content-Length", std::to_string(body.size()));
    w.write_header(status);
    Pace paced = pace();
    (void)paced_write(req, w, paced, body);
  }

  std::string repos_, state_, token_;
  std::mutex mu_;
  std::int64_t status_ids_ = 0;
  std::atomic<std::uint64_t> counter_{0};
};

void set_fault(const std::string& state, const std::vector<std::string>& args) {
  if (state.empty()) die("fault needs -state");
  if (args.size() == 2 && args[0] == "-clear") {
    ::unlink((state + "/faults/" + args[1]).c_str());
    return;
  }
  if (args.empty() || args.size() > 2 || args[0].find('/') != std::string::npos) die("fault NAME [VALUE] | fault -clear NAME");
  ::mkdir((state + "/faults").c_str(), 0755);
  if (auto st = files::write_atomic(state + "/faults/" + args[0], args.size() == 2 ? args[1] : "", 0644); !st)
    die("write fault: " + st.error().message);
}

// A push notification as the forge sends it, written compactly without a final line feed so
// that the bytes signed are the bytes sent.
void payload(const std::vector<std::string>& args) {
  flags::FlagSet fs("payload");
  std::string owner, repo, sender, ref, after, before;
  fs.text("owner", &owner, "", "repository owner");
  fs.text("repo", &repo, "", "repository name");
  fs.text("sender", &sender, "", "user who pushed");
  fs.text("ref", &ref, "refs/heads/main", "pushed ref");
  fs.text("after", &after, "", "new commit");
  fs.text("before", &before, std::string(40, '0'), "previous commit");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) std::exit(2);
  if (!rest->empty() || owner.empty() || repo.empty() || sender.empty() || after.empty())
    die("payload needs -owner, -repo, -sender and -after");
  bj::object user{{"id", 1}, {"login", sender}, {"username", sender}};
  bj::object v{{"ref", ref},
               {"before", before},
               {"after", after},
               {"compare_url", ""},
               {"commits", bj::array{}},
               {"repository", bj::object{{"id", 1},
                                         {"owner", bj::object{{"id", 2}, {"login", owner}, {"username", owner}}},
                                         {"name", repo},
                                         {"full_name", owner + "/" + repo},
                                         {"private", true},
                                         {"default_branch", "main"}}},
               {"pusher", user},
               {"sender", user}};
  std::cout << json::encode(v);
}

int serve(const std::vector<std::string>& args) {
  flags::FlagSet fs("serve");
  std::string repos, state, token_file, listen, address_file;
  fs.text("repos", &repos, "", "folder of <owner>/<name>.git bare repositories");
  fs.text("state", &state, "", "folder for statuses, faults and temporary files");
  fs.text("token-file", &token_file, "", "file holding the API token");
  fs.text("listen", &listen, "127.0.0.1:0", "address to serve plain HTTP on");
  fs.text("address-file", &address_file, "", "file to write the bound address to");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (!rest->empty() || repos.empty() || state.empty() || token_file.empty())
    die("serve needs -repos, -state and -token-file");
  auto token = files::read_bounded(token_file, 4096);
  if (!token) die("token file: " + token.error().message);
  std::string t = *token;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  if (t.empty()) die("token file is empty");
  ::mkdir(state.c_str(), 0700);
  ::mkdir((state + "/tmp").c_str(), 0700);
  ::mkdir((state + "/faults").c_str(), 0755);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Sim sim(files::absolute(repos), files::absolute(state), t);
  httpserver::Options options;
  options.read_timeout = std::chrono::minutes(10);
  options.write_timeout = std::chrono::minutes(10);
  httpserver::Server server([&](httpserver::Request& req, httpserver::ResponseWriter& w) { sim.serve(req, w); },
                            options);
  if (auto st = server.listen(listen); !st) die("listen: " + st.error().message);
  if (!address_file.empty())
    if (auto st = files::write_atomic(address_file, server.address() + "\n", 0644); !st)
      die("address file: " + st.error().message);
  Status served;
  std::thread serving([&] { served = server.serve(); });
  int sig = 0;
  sigwait(&signals, &sig);
  (void)server.shutdown(std::chrono::seconds(5));
  serving.join();
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    flags::FlagSet fs("vost-forge-sim");
    std::string state;
    fs.text("state", &state, "", "state folder (for fault)");
    auto rest = fs.parse(args, std::cerr);
    if (!rest) return 2;
    if (rest->empty()) die("usage: vost-forge-sim serve|fault|payload ...");
    std::vector<std::string> tail(rest->begin() + 1, rest->end());
    const std::string& word = rest->front();
    if (word == "serve") return serve(tail);
    if (word == "fault") return set_fault(state, tail), 0;
    if (word == "payload") return payload(tail), 0;
    die("unknown command " + word);
  } catch (const Failure& f) {
    std::cerr << "vost-forge-sim: " << f.message << "\n";
    return 1;
  }
}
