#pragma once
// Helpers every benchmark program takes: failing loudly, timing, this process's memory, test
// files of a known digest, a free port, and serving until SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace vost::bench {

// Prints "<program>: what" and exits 1.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The value of a result, or die with what and its error.
template <class R>
auto must(R r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// How a measurement compares with its goal, as every benchmark prints it.
inline const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

// The two goal lines a throughput benchmark ends with: its ratio against the reference, and
// the growth of the measured process's peak RSS (what names the process).
inline void print_goals(double ratio, double ratio_goal, double growth_mib, double growth_goal,
                        const char* what = "peak RSS growth") {
  std::printf("throughput ratio %.2f (goal >= %.2f): %s\n", ratio, ratio_goal, verdict(ratio >= ratio_goal));
  std::printf("%s %.1f MiB (goal < %.0f MiB): %s\n", what, growth_mib, growth_goal, verdict(growth_mib < growth_goal));
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "VmRSS" or "VmHWM" of this process, in KiB.
inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Writes size bytes of a pattern in pieces (never held whole); returns their SHA-256.
inline std::string make_file(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  crypto::Sha256 h;
  std::string block(1 << 20, '\0');
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
    for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>((at >> 20) + i);
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(block.size())));
    out.write(block.data(), static_cast<std::streamsize>(n));
    h.update(block.data(), n);
  }
  if (!out.flush()) die("cannot write " + path);
  return h.finish_hex();
}

// Writes size bytes that do not compress, cheap to make, in pieces; returns their SHA-256.
inline std::string make_random_file(const std::string& path, std::int64_t bytes, mode_t mode) {
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) die("cannot create " + path);
  std::string chunk(1 << 20, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  crypto::Sha256 hash;
  for (std::int64_t left = bytes; left > 0;) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    if (::write(fd.get(), chunk.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + path);
    hash.update(chunk.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  return hash.finish_hex();
}

// A loopback TCP port free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Serves srv on a thread until SIGTERM, then shuts it down within grace.
template <class Server>
void serve_until_sigterm(Server& srv, std::chrono::seconds grace) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread serving([&] { (void)srv.serve(); });
  int sig;
  sigwait(&set, &sig);
  (void)srv.shutdown(grace);
  serving.join();
}

}  // namespace vost::bench
