/*
 * Runs a private nginx on loopback with a freshly made CA and server certificate, plus a threaded
 * plain-HTTP upstream that nginx proxies to, so HTTPS client tests have a real server to talk to.
 * TlsSite::start checks for the tools, makes every certificate with openssl, then writes
 * nginx.conf and launches nginx up to three times, waiting until both ports accept connections.
 * Upstream owns a listener and a stop pipe; the accept thread and every handler poll that pipe, so
 * the one byte its destructor writes unblocks all of them before they are joined. Members are
 * destroyed in reverse order, so nginx_ goes before upstream_, and dir_ goes last.
 */
#pragma once
// A private nginx on loopback that terminates TLS for "localhost" with a throwaway CA (made
// with openssl as tools/tls-proxy does), serves files from its folder, and forwards
// /upstream/... to a small plain-HTTP server run by the test, whose answers it controls:
//   /upstream/stall    a 10 MB answer that stops after 64 KiB until the site is torn down
//   /upstream/chunked  1 MiB without a declared length
//   /upstream/echo     the SHA-256 and size of the request body, and the request's head
// A second port serves the same files with a certificate no CA vouches for. In the extra
// configuration, @PORT@ and @UNTRUSTED_PORT@ stand for the two ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vost::testing {

inline bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The plain-HTTP side: one request per connection, each on its own thread.
class Upstream {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into sa.
  Upstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs len set to the buffer size on entry.
    socklen_t len = sizeof sa;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    (void)!::pipe2(stop_, O_CLOEXEC);
    // Started last, after the pipe exists, because accept_loop polls stop_[0].
    accepting_ = std::thread([this] { accept_loop(); });
  }
  // The byte is never read, so stop_[0] stays readable and every later wait_readable returns
  // false.
  ~Upstream() {
    (void)!::write(stop_[1], "x", 1);
    // The accept thread is joined before mu_ is taken, so no handler can be appended while the
    // handlers are being joined.
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& t : handlers_) t.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }

 private:
  // Waits for fd to be readable; false once the upstream is stopping.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A readable stop pipe wins even when fd is readable too; a poll error or 30 s with nothing to
    // read also gives false.
    return ::poll(fds, 2, 30000) > 0 && !(fds[1].revents & POLLIN);
  }
  void accept_loop() {
    while (wait_readable(listener_)) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept just goes back to waiting.
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      // One thread per connection; it closes the socket once serve returns, whatever path serve
      // took.
      handlers_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }
  // Reads more into buf; false at the end or when stopping.
  bool more(int fd, std::string& buf) {
    // Stop, timeout, end of stream and read errors all end the read with false, so callers just
    // give up on the request.
    if (!wait_readable(fd)) return false;
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL stops a peer that has closed from raising SIGPIPE; on any error the rest of
      // the data is dropped silently.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The request body, by declared length or chunked.
  bool read_body(int fd, std::string& buf, const std::string& head, std::string& body) {
    // The lower-cased copy is used only to find header names; the head passed on to the echo keeps
    // its case.
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:", and stoull skips the spaces after the colon;
      // bytes beyond n are ignored.
      std::size_t n = std::stoull(lower.substr(p + 17));
      while (buf.size() < n)
        if (!more(fd, buf)) return false;
      body = buf.substr(0, n);
      return true;
    }
    if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) return true;
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!more(fd, buf)) return false;
      // The size line is hex, so "10000" is 65536; stoull stops at the first non-hex character.
      std::size_t size = std::stoull(buf.substr(0, eol), nullptr, 16);
      // Waits for size line, data and the CRLF after it: for "5\r\nhello\r\n", eol is 1 and
      // 1+2+5+2 = 10 bytes are needed.
      while (buf.size() < eol + 2 + size + 2)
        if (!more(fd, buf)) return false;
      body += buf.substr(eol + 2, size);
      buf.erase(0, eol + 2 + size + 2);
      // The zero chunk "0\r\n\r\n" needs 1+2+0+2 = 5 bytes, which covers the final empty line.
      if (size == 0) return true;
    }
  }
  void serve(int fd) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!more(fd, buf)) return;
    // head keeps the CRLF that ends the last header line, so header searches can always match
    // "\r\n" before a name.
    std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    // The path is the text between the first two spaces of the request line; nginx's proxy_pass
    // ending in "/" strips the /upstream prefix, so /upstream/stall arrives as /stall.
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/stall") {
      // Declares 10000000 bytes but sends 64 << 10 = 65536, then holds the connection open until
      // the stop pipe fires or the 30 s poll times out.
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nConnection: close\r\n\r\n" + std::string(64 << 10, 'x'));
      wait_readable(stop_[0]);
    } else if (path == "/chunked") {
      send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      // 16 chunks of 0x10000 = 65536 bytes give exactly 1 MiB.
      std::string chunk = "10000\r\n" + std::string(65536, 'c') + "\r\n";
      for (int i = 0; i < 16; ++i) send_all(fd, chunk);
      send_all(fd, "0\r\n\r\n");
    } else if (path == "/echo") {
      std::string body;
      if (!read_body(fd, buf, head, body)) return;
      // The answer is the hex SHA-256, a space, the decimal size, a newline, then the request head
      // as nginx forwarded it.
      std::string answer = crypto::sha256_hex(body) + " " + std::to_string(body.size()) + "\n" + head;
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                       "\r\nConnection: close\r\n\r\n" + answer);
    } else {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  int listener_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
};

class TlsSite {
 public:
  // nullptr, with the reason in why, when nginx or openssl is missing or nginx did not start.
  // extra goes inside the trusted server block.
  static std::unique_ptr<TlsSite> start(const std::string& extra, std::string& why) {
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/openssl"})
      if (::access(tool, X_OK) != 0) {
        why = std::string(tool) + " is not installed (run scripts/setup)";
        return nullptr;
      }
    // new is used because the constructor is private and make_unique could not call it.
    auto site = std::unique_ptr<TlsSite>(new TlsSite());
    if (!site->make_certificates(why)) return nullptr;
    // Certificates are made once; each launch attempt picks fresh ports, so a port taken between
    // choosing and binding costs only one attempt.
    for (int attempt = 0; attempt < 3; ++attempt)
      if (site->launch(extra)) return site;
    why = "nginx did not start: " + site->log();
    return nullptr;
  }

  int port() const { return port_; }
  int untrusted_port() const { return untrusted_port_; }
  // The host name is localhost so it matches the certificates' subjectAltName.
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  const std::string& ca_file() const { return ca_; }
  // Files under here are served at "/".
  std::string www() const { return dir_.file("www"); }
  // Reads all of error.log; empty if nginx never created it.
  std::string log() const {
    std::ifstream in(dir_.file("error.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // dir_ is declared first, so it exists before this body makes www (the root) and tmp (the temp
  // paths), and ca_ is set before make_certificates uses it.
  TlsSite() {
    std::filesystem::create_directories(www());
    std::filesystem::create_directories(dir_.file("tmp"));
    ca_ = dir_.file("ca.crt");
  }

  bool openssl(const std::vector<std::string>& args, std::string& why) {
    auto r = run("/usr/bin/openssl", args);
    // On failure why gets openssl's stderr, so the caller sees the first failing step.
    if (r.status != 0) why = "openssl failed: " + r.err;
    return r.status == 0;
  }

  // The && chain stops at the first failing step: a self-signed CA limited to signing, a server
  // key and CSR, the CA signing that CSR with server.ext, then a separate self-signed localhost
  // certificate; all are valid for two days.
  bool make_certificates(std::string& why) {
    auto f = [&](const char* name) { return dir_.file(name); };
    dir_.write("server.ext", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                             "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n");
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f("ca.key"), "-subj", "/CN=Vost test CA", "-days", "2", "-addext",
                    "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext", "keyUsage=critical,keyCertSign",
                    "-out", ca_},
                   why) &&
           openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f("server.key"), "-subj", "/CN=localhost", "-out", f("server.csr")},
                   why) &&
           openssl({"x509", "-req", "-in", f("server.csr"), "-CA", ca_, "-CAkey", f("ca.key"), "-set_serial", "2",
                    "-days", "2", "-extfile", f("server.ext"), "-out", f("server.crt")},
                   why) &&
           // Same name, but signed by nobody the client trusts.
           openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f("untrusted.key"), "-subj", "/CN=localhost", "-days", "2", "-addext",
                    "subjectAltName=DNS:localhost", "-out", f("untrusted.crt")},
                   why);
  }

  bool launch(const std::string& extra) {
    // Fresh ports on every attempt; the upstream keeps its own port for the site's lifetime.
    port_ = free_loopback_port();
    untrusted_port_ = free_loopback_port();
    const std::string d = dir_.path();
    std::string server_extra = extra;
    // Every occurrence of each placeholder is replaced; each search starts over, which is fine
    // because the inserted digits never contain a placeholder.
    for (auto [key, value] : {std::pair{std::string("@PORT@"), port_}, std::pair{std::string("@UNTRUSTED_PORT@"), untrusted_port_}})
      for (std::size_t at; (at = server_extra.find(key)) != std::string::npos;)
        server_extra.replace(at, key.size(), std::to_string(value));
    // daemon and master_process off keep nginx a single foreground process whose pid is the
    // child's; every path points into the temp folder; client_max_body_size 0 lifts the body
    // limit; both buffering switches off let proxied bytes stream through, which the stall and
    // echo answers rely on.
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
        << "events { worker_connections 512; }\nhttp {\n  access_log off;\n  server_tokens off;\n"
        << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/tmp/fcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/tmp/scgi;\n  client_max_body_size 0;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl http2;\n    server_name localhost;\n"
        << "    ssl_certificate " << d << "/server.crt;\n    ssl_certificate_key " << d << "/server.key;\n"
        << "    root " << d << "/www;\n"
        << "    location /upstream/ {\n      proxy_pass http://127.0.0.1:" << upstream_.port() << "/;\n"
        << "      proxy_http_version 1.1;\n      proxy_buffering off;\n      proxy_request_buffering off;\n    }\n"
        << server_extra << "  }\n"
        << "  server {\n    listen 127.0.0.1:" << untrusted_port_ << " ssl;\n"
        << "    ssl_certificate " << d << "/untrusted.crt;\n    ssl_certificate_key " << d << "/untrusted.key;\n"
        << "    root " << d << "/www;\n  }\n}\n";
    // -p sets the prefix and -e sends even startup errors to the folder's error.log, which log()
    // returns.
    nginx_ = std::make_unique<Child>("/usr/sbin/nginx",
                                     std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    // Up to 500 checks 10 ms apart, about 5 s, until both ports answer.
    for (int i = 0; i < 500; ++i) {
      if (port_answers(port_) && port_answers(untrusted_port_)) return true;
      // Gives up early once nginx has exited: signal 0 fails or waitpid reaps it.
      if (::kill(nginx_->pid(), 0) != 0 || ::waitpid(nginx_->pid(), nullptr, WNOHANG) == nginx_->pid()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The failed Child is dropped before any retry.
    nginx_.reset();
    return false;
  }

  TempDir dir_;
  std::string ca_;
  Upstream upstream_;
  std::unique_ptr<Child> nginx_;
  int port_ = 0, untrusted_port_ = 0;
};

}  // namespace vost::testing
