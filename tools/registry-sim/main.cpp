// vost-registry-sim: the forge's generic package registry, as far as the console uses it.
// Plain HTTP on loopback, meant to sit behind tools/tls-proxy.
//
//   vost-registry-sim -packages DIR -token-file FILE [-listen 127.0.0.1:0] [-port-file FILE]
//                     [-fault MODE] [-fault-file FILE] [-log FILE]
//   vost-registry-sim publish -packages DIR -owner O -repository R -package P -version V
//                     -service S -artifact FILE -filename NAME [-manifest-name manifest.json]
//                     [-forward-only]
//
// GET /api/packages/{owner}/generic/{package}/{version}/{file} answers DIR/owner/package/
// version/file with its Content-Length, given "Authorization: token <token>" (401 otherwise)
// and "Accept: application/octet-stream" (406 otherwise).
//
// Faults: "MODE" or "MODE FILE" (only requests for that file name), from -fault, or read
// afresh from -fault-file on every request so that a test can switch them while it runs:
//   unauthorized  401                     not-found  404
//   chunked       200 without a length    oversize   200 declaring 512 MiB + 1, 64 KiB, a stall
//   stall         the length, 64 KiB, then nothing until the client or the simulator goes
//   short         the length, half the body, then the connection closes
//   redirect      302 to the same path on another host name (an off-origin redirect)
// -log appends "METHOD PATH" as each request arrives.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <span>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/serve.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"
#include "platform/http/server.hpp"
#include "platform/json.hpp"

using namespace vost;

namespace {

constexpr std::string_view kPrefix = "/api/packages/";
constexpr std::int64_t kOverBound = (std::int64_t{512} << 20) + 1;

int usage_error(const std::string& message) {
  std::cerr << "vost-registry-sim: " << message << "\n";
  return 2;
}

// Registry names: ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$, so a segment can never climb out of DIR.
bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Fault {
  std::string mode;  // empty: none
  std::string file;  // empty: every file
};

Fault parse_fault(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  Fault f;
  auto space = text.find(' ');
  f.mode = text.substr(0, space);
  if (space != std::string::npos) f.file = text.substr(space + 1);
  return f;
}

struct Settings {
  std::string packages;
  std::string token;
  Fault fault;
  std::string fault_file;
  std::string log;
};

class Registry {
 public:
  explicit Registry(Settings s) : s_(std::move(s)) {}

  void serve(httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (!s_.log.empty()) {
      std::lock_guard lock(log_mu_);
      std::ofstream(s_.log, std::ios::app) << req.method << " " << req.path << "\n" << std::flush;
    }
    answer(req, w);
  }

  // Wakes every stalled answer (shutdown).
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Fault current_fault() const {
    if (s_.fault_file.empty()) return s_.fault;
    std::ifstream in(s_.fault_file);
    if (!in) return s_.fault;
    return parse_fault(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  static int plain(httpserver::ResponseWriter& w, int status) {
    httpserver::text_error(w, status, httpserver::status_text(status));
    return status;
  }

  int answer(httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (req.method != "GET" && req.method != "HEAD") return plain(w, 405);
    if (!req.path.starts_with(kPrefix)) return plain(w, 404);
    // owner / "generic" / package / version / file
    auto parts = split(std::string_view(req.path).substr(kPrefix.size()));
    if (parts.size() != 5 || parts[1] != "generic" || !is_name(parts[0]) || !is_name(parts[2]) ||
        !is_name(parts[3]) || !is_name(parts[4]))
      return plain(w, 404);
    const std::string& file = parts[4];

    Fault fault = current_fault();
    if (!fault.file.empty() && fault.file != file) fault.mode.clear();
    if (fault.mode == "unauthorized") return plain(w, 401);
    if (req.headers.get("Authorization") != "token " + s_.token) return plain(w, 401);
    if (req.headers.get("Accept") != "application/octet-stream") return plain(w, 406);
    if (fault.mode == "not-found") return plain(w, 404);
    if (fault.mode == "redirect") {
      w.headers().set("Location", "https://elsewhere." + std::string(req.host) + req.target);
      w.headers().set("Content-Length", "0");
      w.write_header(302);
      return 302;
    }

    const std::string path = s_.packages + "/" + parts[0] + "/" + parts[2] + "/" + parts[3] + "/" + file;
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    auto info = fd ? files::examine_fd(fd.get()) : Result<files::Info>(fail("missing"));
    if (!info || !info->regular) return plain(w, 404);
    const std::int64_t size = static_cast<std::int64_t>(info->size);

    w.headers().set("Content-Type", "application/octet-stream");
    std::int64_t send = size;
    if (fault.mode != "chunked")
      w.headers().set("Content-Length", std::to_string(fault.mode == "oversize" ? kOverBound : size));
    // A proxy speaking HTTP/2 may hold the head back until body bytes follow it, so the
    // oversized answer starts its body as a registry that would send that much does.
    if (fault.mode == "stall" || fault.mode == "oversize") send = std::min<std::int64_t>(size, 64 << 10);
    if (fault.mode == "short") send = size / 2;
    w.write_header(200);
    if (req.method == "HEAD") return 200;
    (void)w.clear_write_deadline();  // large bodies to slow readers
    // The head alone first, so that a proxy cannot learn the length of a chunked body.
    if (fault.mode == "chunked") (void)w.flush();
    if (!copy(fd.get(), send, w)) return 200;
    if (fault.mode == "stall" || fault.mode == "oversize") {
      (void)w.flush();
      stall(req.stop);
    }
    return 200;
  }

  static bool copy(int fd, std::int64_t n, httpserver::ResponseWriter& w) {
    std::vector<char> buf(256 << 10);
    while (n > 0) {
      ssize_t got = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size())));
      if (got <= 0) return false;
      if (!w.write({buf.data(), static_cast<std::size_t>(got)})) return false;
      n -= got;
    }
    return true;
  }

  // Holds the answer open without sending, until the request stops or the simulator ends;
  // a bound keeps a forgotten client from pinning the thread forever.
  void stall(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, std::chrono::minutes(10), [&] { return released_; });
  }

  Settings s_;
  std::mutex log_mu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
};

// "publish": lays out one package version and its manifest, and prints the artifact digest.
int publish(std::span<const std::string> args) {
  flags::FlagSet fs("vost-registry-sim publish");
  std::string packages, owner, repository, package, version, service, artifact, filename, manifest_name;
  bool forward_only = false;
  fs.text("packages", &packages, "", "packages folder");
  fs.text("owner", &owner, "", "repository owner");
  fs.text("repository", &repository, "", "repository name");
  fs.text("package", &package, "", "package name");
  fs.text("version", &version, "", "package version");
  fs.text("service", &service, "", "service the package deploys");
  fs.text("artifact", &artifact, "", "artifact file to publish");
  fs.text("filename", &filename, "", "artifact file name in the registry");
  fs.text("manifest-name", &manifest_name, "manifest.json", "manifest file name in the registry");
  fs.boolean("forward-only", &forward_only, "approve_forward_only in the manifest");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (!rest->empty()) return usage_error("unexpected argument " + rest->front());
  for (const auto* name : {&owner, &package, &version, &filename, &manifest_name})
    if (!is_name(*name)) return usage_error("invalid name \"" + *name + "\"");
  if (packages.empty() || artifact.empty() || repository.empty() || service.empty())
    return usage_error("-packages, -artifact, -repository and -service are required");

  std::ifstream in(artifact, std::ios::binary);
  if (!in) return usage_error("cannot read " + artifact);
  const std::string dir = packages + "/" + owner + "/" + package + "/" + version;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return usage_error("cannot create " + dir + ": " + ec.message());
  crypto::Sha256 hash;
  {
    std::ofstream out(dir + "/" + filename, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      hash.update(buf.data(), static_cast<std::size_t>(in.gcount()));
      out.write(buf.data(), in.gcount());
    }
    if (!out) return usage_error("cannot write " + dir + "/" + filename);
  }
  const std::string digest = hash.finish_hex();
  boost::json::object manifest{{"schema_version", 1},      {"repository", owner + "/" + repository},
                               {"package", package},       {"version", version},
                               {"filename", filename},     {"sha256", digest},
                               {"service", service},       {"approve_forward_only", forward_only}};
  std::ofstream(dir + "/" + manifest_name, std::ios::trunc) << json::encode(manifest) << "\n";
  std::cout << digest << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "publish") return publish(std::span(args).subspan(1));

  flags::FlagSet fs("vost-registry-sim");
  Settings s;
  std::string listen, port_file, token_file, fault;
  fs.text("packages", &s.packages, "", "packages folder: OWNER/PACKAGE/VERSION/FILE");
  fs.text("token-file", &token_file, "", "file holding the registry token");
  fs.text("listen", &listen, "127.0.0.1:0", "address to serve plain HTTP on (port 0: any free port)");
  fs.text("port-file", &port_file, "", "file to write the port to once serving");
  fs.text("fault", &fault, "", "fault for every request: MODE or \"MODE FILE\"");
  fs.text("fault-file", &s.fault_file, "", "file holding the fault, read on every request");
  fs.text("log", &s.log, "", "file to append one line per request to");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return 2;
  if (!rest->empty()) return usage_error("unexpected argument " + rest->front());
  if (s.packages.empty() || token_file.empty()) return usage_error("-packages and -token-file are required");
  auto token = files::read_bounded(token_file, 4096);
  if (!token) return usage_error(token.error().message);
  s.token = *token;
  while (!s.token.empty() && std::isspace(static_cast<unsigned char>(s.token.back()))) s.token.pop_back();
  if (s.token.empty()) return usage_error("the token file is empty");
  s.fault = parse_fault(fault);

  // Blocked before the server starts its threads, so that only the waiter takes them.
  sigset_t stops = sim::BlockStopSignals();
  Registry registry(std::move(s));
  httpserver::Server server([&](httpserver::Request& req, httpserver::ResponseWriter& w) { registry.serve(req, w); });
  return sim::Serve("vost-registry-sim", server, listen, port_file, stops, [&] { registry.release(); });
}
