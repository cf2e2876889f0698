// The entry, dispatch and server lifecycle, through the built binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <regex>

#include "cmd/installation.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace bj = boost::json;
using vost::testing::Child;
using vost::testing::run;
using vost::testing::Installation;
using vost::testing::kBinary;
using vost::testing::TempDir;

namespace {

// Returns a connected socket, or -1 after closing the socket that failed to connect.
int connect_to(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Waits for the server to listen: a sanitizer build on a loaded machine takes a while to start.
int connect_retry(int port) {
  // Tries every 50ms for up to 30s, then makes one last attempt whose result is returned either
  // way.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
    if (int s = connect_to(port); s >= 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return connect_to(port);
}

// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test; a
// short send fails the assertion.
void send_all(int s, const std::string& data) { ASSERT_EQ(::send(s, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size()); }

std::string read_all(int s) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Gives VOST_CONSOLE_LISTEN no value for server runs; ServerRefusals instead passes an empty or
// mismatched value to reach the listen checks.
const std::map<std::string, std::optional<std::string>> kNoListen{{"VOST_CONSOLE_LISTEN", std::nullopt}};

}  // namespace

// A command whose output never reached its reader (a full disk) has failed, whatever it did.
TEST(Entry, AnUnwritableStandardOutputFails) {
  // The shell points stdout at /dev/full, where every write fails; $0 is the binary path passed
  // after the script.
  auto r = run("/bin/sh", {"-c", "exec \"$0\" version > /dev/full", kBinary});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vost-console: standard output could not be written\n");
}

TEST(Entry, Dispatch) {
  // Words after version are ignored; the line holds a 40-hex commit and a UTC timestamp.
  auto v = run(kBinary, {"version", "extra", "words"});
  EXPECT_EQ(v.status, 0);
  std::regex line(R"(\{"version":"[^"]+","commit":"[0-9a-f]{40}","date":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","go":"[^"]+"\}\n)");
  EXPECT_TRUE(std::regex_match(v.out, line)) << v.out;

  const std::string usage = "vost-console: usage: vost-console <server|admin|candidate|client|version> [options]\n";
  // Command words match exactly: a capitalised or unknown word gets the usage line and no stdout.
  for (const char* word : {"Version", "SERVER", "bogus"}) {
    auto r = run(kBinary, {word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, usage) << word;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Entry, ServerRefusals) {
  Installation inst;
  auto stray = run(kBinary, {"server", "-config", inst.config, "stray"}, kNoListen);
  EXPECT_EQ(stray.status, 1);
  EXPECT_EQ(stray.err, "vost-console: server accepts no positional arguments\n");

  // For an unknown flag, stderr names the flag and also mentions -config.
  auto flag = run(kBinary, {"server", "-nope"}, kNoListen);
  EXPECT_EQ(flag.status, 1);
  EXPECT_NE(flag.err.find("-config"), std::string::npos);
  EXPECT_NE(flag.err.find("vost-console: flag provided but not defined: -nope\n"), std::string::npos);

  struct {
    std::optional<std::string> listen;
    std::string want;
  } overrides[] = {{"", "vost-console: console listen address is invalid\n"},
                   {"localhost:8080", "vost-console: console listen address does not match its declared scope\n"}};
  for (const auto& o : overrides) {
    auto r = run(kBinary, inst.server_args(), {{"VOST_CONSOLE_LISTEN", o.listen}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, o.want);
  }

  ::chmod(inst.dir.file("db").c_str(), 0750);
  auto shared = run(kBinary, inst.server_args(), kNoListen);
  EXPECT_EQ(shared.status, 1);
  EXPECT_EQ(shared.err, "vost-console: Vost event log directory must be private\n");
  ::chmod(inst.dir.file("db").c_str(), 0700);

  // Onboarding is checked last: its root must be private and its agent a non-writable file.
  ::chmod(inst.dir.file("onboarding").c_str(), 0750);
  auto root = run(kBinary, inst.server_args(), kNoListen);
  EXPECT_EQ(root.err, "vost-console: onboarding root must be a private regular directory\n");
  ::chmod(inst.dir.file("onboarding").c_str(), 0700);
  ::chmod(inst.dir.file("vost").c_str(), 0720);
  auto agent = run(kBinary, inst.server_args(), kNoListen);
  EXPECT_EQ(agent.status, 1);
  EXPECT_EQ(agent.err, "vost-console: Vost binary must be a bounded non-writable regular file\n");
}

TEST(Entry, ServesAndStopsOnSignal) {
  Installation inst;
  Child server(kBinary, inst.server_args(), kNoListen);
  int s = connect_retry(inst.port);
  ASSERT_GE(s, 0);
  send_all(s, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_all(s).rfind("HTTP/1.1 200", 0), 0u);
  ::close(s);

  // A sign-in begin still sending its body when SIGTERM arrives is answered in full before
  // the exit. "100 Continue" shows that its handler is reading the body; the idle connection
  // closing shows that the shutdown has begun.
  int idle = connect_retry(inst.port);
  s = connect_retry(inst.port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(s, 0);
  for (int fd : {idle, s}) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // With Expect: 100-continue, the server sends the interim reply only once a handler starts
  // reading the two-byte body.
  send_all(s,
           "POST /api/auth/login/begin HTTP/1.1\r\nHost: x\r\nOrigin: https://console.test\r\n"
           "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string interim;
  char c;
  while (interim.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) interim += c;
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // Half of the body is sent before SIGTERM and the other half after, so the request is in flight
  // across the signal.
  send_all(s, "{");
  server.signal(SIGTERM);
  // The idle connection ends with no bytes, which shows that the shutdown has begun.
  EXPECT_EQ(read_all(idle), "");
  ::close(idle);
  send_all(s, "}");
  std::string answer = read_all(s);
  ::close(s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("{\"ceremony_token\":"), std::string::npos) << answer;
  auto e = server.wait();
  EXPECT_EQ(e.status, 0) << e.err;
}

// SIGHUP reloads the inventory while the server keeps serving: a refused inventory is logged
// and changes nothing; an accepted one is logged with its host and target counts.
TEST(Entry, ReloadsTheInventoryOnSIGHUP) {
  Installation inst;
  const std::string path = inst.dir.file("inventory.json");
  std::ifstream in(path);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Child server(kBinary, inst.server_args(), kNoListen);
  int s = connect_retry(inst.port);
  ASSERT_GE(s, 0);
  ::close(s);

  // An inventory holding only a schema version is refused, and the server keeps the previous one.
  inst.dir.write("inventory.json", "{\"schema_version\":3}");
  server.signal(SIGHUP);
  EXPECT_TRUE(server.wait_for_stderr("\"msg\":\"inventory reload refused; the previous inventory stays in force\"",
                                     std::chrono::seconds(60)));

  // The first host and the first target are copied as web-2 and shop-2, giving the two hosts and
  // two targets the log line expects.
  bj::value inv = bj::parse(original);
  auto& hosts = inv.as_object()["hosts"].as_array();
  auto& targets = inv.as_object()["targets"].as_array();
  bj::object host = hosts[0].as_object();
  host["id"] = "web-2";
  hosts.push_back(host);
  bj::object target = targets[0].as_object();
  target["id"] = "shop-2";
  target["host_id"] = "web-2";
  targets.push_back(target);
  inst.dir.write("inventory.json", bj::serialize(inv));
  server.signal(SIGHUP);
  EXPECT_TRUE(server.wait_for_stderr("\"level\":\"info\",\"msg\":\"inventory reloaded\",\"hosts\":2,\"targets\":2}",
                                     std::chrono::seconds(60)));

  s = connect_retry(inst.port);
  ASSERT_GE(s, 0);
  send_all(s, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_all(s).rfind("HTTP/1.1 200", 0), 0u);
  ::close(s);
  server.signal(SIGTERM);
  auto e = server.wait();
  EXPECT_EQ(e.status, 0) << e.err;
}

TEST(Entry, AddressInUseIsAnError) {
  Installation inst;
  // SO_REUSEADDR lets the test bind at once. The server started while this socket listens must
  // report the address as in use.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(inst.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  auto r = run(kBinary, inst.server_args(), kNoListen);
  ::close(s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("vost-console: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

TEST(Admin, RootCheckComesFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  // The binary runs as uid 65534 with a bad listen value. In each case the root refusal comes
  // before usage, flag parsing and the listen check.
  for (std::vector<std::string> args : {std::vector<std::string>{"admin"}, {"admin", "bootstrap", "-x"}, {"admin", "nope"}}) {
    std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups", kBinary};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run("/usr/bin/setpriv", full, {{"VOST_CONSOLE_LISTEN", "bad"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vost-console: admin commands require local Linux root execution\n");
  }
  // As root, a bare admin prints the usage line that lists the subcommands.
  auto usage = run(kBinary, {"admin"});
  EXPECT_EQ(usage.err,
            "vost-console: usage: vost-console admin "
            "<bootstrap|recover|machine-credential|worker-enrollment|worker|cas-prune|audit-verify|approval-verify|"
            "operation-resolve> [options]\n");
}
