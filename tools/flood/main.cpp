// vost-flood: abusive load against a console on a loopback address, bounded in connections
// and time, for the availability tests and the abuse benchmark. Plain HTTP only.
//
//   vost-flood -address 127.0.0.1:8080 -seconds 10 -slow 1000 -begins 4
//              -forwarded-for 203.0.113.9 -machine-token T -worker-token W -parallel 32
//
// Floods, each optional:
//   -slow N          connections that announce a small body and send it one byte a second
//   -begins N        clients looping unauthenticated sign-in ceremony begins
//   -machine-token   -parallel clients looping GET /api/v1/targets with that bearer credential
//   -worker-token    -parallel clients looping lease long polls with that worker credential
// At the end it prints one line per flood: its name and the count of each answer status
// ("0" for a connection that ended without one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int seconds = 10;
  int slow = 0;
  int begins = 0;
  int parallel = 16;
  std::string forwarded_for;
  std::string machine_token;
  std::string worker_token;
};

// Answer statuses counted per flood.
class Tally {
 public:
  void add(const std::string& flood, int status) {
    std::lock_guard lock(mu_);
    ++counts_[flood][status];
  }
  void print() {
    std::lock_guard lock(mu_);
    for (const auto& [flood, statuses] : counts_) {
      std::printf("%s", flood.c_str());
      for (const auto& [status, n] : statuses) std::printf(" %d=%ld", status, n);
      std::printf("\n");
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<int, long>> counts_;
};

int connect_to(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response and gives its status; 0 when the connection ended first. Bodies are
// framed by Content-Length or chunked; anything else ends the connection.
int read_status(int fd, std::string& buf, bool& keep) {
  keep = false;
  auto fill = [&] {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return 0;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  keep = head.find("connection: close") == std::string::npos;
  if (auto at = head.find("content-length:"); at != std::string::npos) {
    std::size_t size = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    while (buf.size() < size)
      if (!fill()) return status;
    buf.erase(0, size);
  } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill()) return status;
      std::size_t size = std::strtoul(buf.c_str(), nullptr, 16);
      while (buf.size() < eol + 2 + size + 2)
        if (!fill()) return status;
      buf.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (status != 204 && status != 304) {
    keep = false;
  }
  return status;
}

std::string request(const Options& o, const std::string& method, const std::string& target, const std::string& extra,
                    const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: console.test\r\nOrigin: https://console.test\r\n";
  if (!o.forwarded_for.empty()) r += "X-Forwarded-For: " + o.forwarded_for + "\r\n";
  r += extra;
  if (method != "GET") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Loops one request on keep-alive connections until the end, counting the answers.
void loop(const Options& o, Clock::time_point until, Tally& tally, const std::string& flood, const std::string& req) {
  int fd = -1;
  std::string buf;
  while (Clock::now() < until) {
    if (fd < 0 && (fd = connect_to(o)) < 0) {
      tally.add(flood, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool keep = false;
    int status = send_all(fd, req) ? read_status(fd, buf, keep) : 0;
    tally.add(flood, status);
    if (!keep) {
      ::close(fd);
      fd = -1;
      buf.clear();
    }
  }
  if (fd >= 0) ::close(fd);
}

// Connections that announce a body and send one byte of it a second; reopened when closed.
void slow_bodies(const Options& o, Clock::time_point until, Tally& tally) {
  const std::string head = request(o, "POST", "/api/auth/login/begin", "", "");
  const std::string announce =
      head.substr(0, head.rfind("Content-Length:")) + "Content-Length: 4096\r\n\r\n";
  std::vector<int> fds(static_cast<std::size_t>(o.slow), -1);
  while (Clock::now() < until) {
    for (auto& fd : fds) {
      if (fd < 0) {
        fd = connect_to(o);
        if (fd < 0 || !send_all(fd, announce)) {
          tally.add("slow", 0);
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
        continue;
      }
      if (!send_all(fd, "{")) {
        tally.add("slow", 0);
        ::close(fd);
        fd = -1;
      }
    }
    // Answers (a 408 at the server's read time-out) end those connections.
    for (auto& fd : fds) {
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        std::string buf;
        bool keep = false;
        tally.add("slow", read_status(fd, buf, keep));
        ::close(fd);
        fd = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-address") {
      auto colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      o.host = value.substr(0, colon);
      o.port = std::atoi(value.c_str() + colon + 1);
    } else if (flag == "-seconds") {
      o.seconds = std::atoi(value.c_str());
    } else if (flag == "-slow") {
      o.slow = std::atoi(value.c_str());
    } else if (flag == "-begins") {
      o.begins = std::atoi(value.c_str());
    } else if (flag == "-parallel") {
      o.parallel = std::atoi(value.c_str());
    } else if (flag == "-forwarded-for") {
      o.forwarded_for = value;
    } else if (flag == "-machine-token") {
      o.machine_token = value;
    } else if (flag == "-worker-token") {
      o.worker_token = value;
    } else {
      return false;
    }
  }
  // Loopback only, and bounded: this is a test tool, not a weapon.
  return argc % 2 == 1 && o.host.starts_with("127.") && o.port > 0 && o.seconds > 0 && o.seconds <= 600 &&
         o.slow >= 0 && o.slow <= 4000 && o.begins >= 0 && o.begins <= 64 && o.parallel > 0 && o.parallel <= 512;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: vost-flood -address 127.x.x.x:port [-seconds 1..600] [-slow 0..4000] [-begins 0..64]\n"
                 "       [-parallel 1..512] [-forwarded-for ip] [-machine-token t] [-worker-token t]\n");
    return 2;
  }
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  const auto until = Clock::now() + std::chrono::seconds(o.seconds);
  Tally tally;
  std::vector<std::thread> threads;
  if (o.slow > 0) threads.emplace_back([&] { slow_bodies(o, until, tally); });
  for (int i = 0; i < o.begins; ++i)
    threads.emplace_back([&] { loop(o, until, tally, "begins", request(o, "POST", "/api/auth/login/begin", "", "{}")); });
  for (int i = 0; !o.machine_token.empty() && i < o.parallel; ++i)
    threads.emplace_back([&] {
      loop(o, until, tally, "machine",
           request(o, "GET", "/api/v1/targets", "Authorization: Bearer " + o.machine_token + "\r\n", ""));
    });
  for (int i = 0; !o.worker_token.empty() && i < o.parallel; ++i)
    threads.emplace_back([&] {
      loop(o, until, tally, "worker",
           request(o, "POST", "/api/v1/workers/lease?wait_seconds=20", "Authorization: Bearer " + o.worker_token + "\r\n",
                   "{}"));
    });
  for (auto& t : threads) t.join();
  tally.print();
  return 0;
}
