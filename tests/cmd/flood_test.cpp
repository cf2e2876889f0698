// The console binary under a bounded flood: a thousand slow-body connections and clients
// looping unauthenticated sign-in begins. Its operators are served throughout, and the flood
// leaves the database and the memory about as they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/installation.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/process.hpp"

namespace vost::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFlood = VOST_BINARY_DIR + "/tools/flood/vost-flood";

// One request on its own connection; the answer's status, 0 without one.
int status_of(int port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int status = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string head;
    char buf[4096];
    ssize_t n;
    while (head.size() < 12 && (n = ::recv(s, buf, sizeof buf, 0)) > 0) head.append(buf, static_cast<std::size_t>(n));
    if (head.size() >= 12) status = std::atoi(head.c_str() + 9);
  }
  ::close(s);
  return status;
}

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: console.test\r\nConnection: close\r\n\r\n";
const std::string kOperatorBegin =
    "POST /api/auth/login/begin HTTP/1.1\r\nHost: console.test\r\nOrigin: https://console.test\r\n"
    "X-Forwarded-For: 198.51.100.7\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

std::uintmax_t folder_bytes(const std::string& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

TEST(Flood, OperatorsAreServedDuringAFlood) {
  Installation inst;
  // Behind the proxy on loopback: forwarded addresses name the clients.
  auto cfg = json::parse(*files::read_bounded(inst.config, 1 << 20)).value().as_object();
  cfg["trusted_proxies"] = boost::json::array{"127.0.0.1/32"};
  inst.dir.write("server.json", boost::json::serialize(cfg));
  // The access log goes to a file: a pipe nobody drains would stall the console.
  Child server("/bin/sh", {"-c", "exec \"$0\" server -config \"$1\" 2>>\"$2\"", kBinary, inst.config, inst.dir.file("log")},
               {{"VOST_CONSOLE_LISTEN", std::nullopt}});
  int ready = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; ready != 200 && std::chrono::steady_clock::now() < until;) {
    ready = status_of(inst.port, kHealth);
    if (ready != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ready, 200);
  const auto db_before = folder_bytes(inst.dir.file("db"));
  const long rss_before = rss_kib(server.pid());

  Child flood(kFlood, {"-address", "127.0.0.1:" + std::to_string(inst.port), "-seconds", "10", "-slow", "1000", "-begins",
                       "4", "-forwarded-for", "203.0.113.9"});
  int checks = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until; ++checks) {
    EXPECT_EQ(status_of(inst.port, kHealth), 200) << "check " << checks;
    EXPECT_EQ(status_of(inst.port, kOperatorBegin), 200) << "check " << checks;
    std::this_thread::sleep_for(1s);  // the operator's pace, within its own sign-in rate
  }
  auto flooded = flood.wait();
  ASSERT_EQ(flooded.status, 0) << flooded.err;
  // The flood was refused, not served: most begins answered 429.
  EXPECT_NE(flooded.out.find("begins"), std::string::npos) << flooded.out;
  EXPECT_NE(flooded.out.find(" 429="), std::string::npos) << flooded.out;
  EXPECT_EQ(status_of(inst.port, kHealth), 200);

  // A few dozen ceremonies, not thousands of durable writes.
  EXPECT_LT(folder_bytes(inst.dir.file("db")), db_before + (2u << 20)) << flooded.out;
  EXPECT_LT(rss_kib(server.pid()), rss_before + 64 * 1024) << rss_before;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

}  // namespace
}  // namespace vost::testing
