#pragma once
// Notices a client going away while its handler runs. Internal to the server.
//
// The watch polls the sockets of running handlers for end of stream, reset or hang-up only,
// never for readable data, and reads nothing: bytes of a pipelined request stay in the socket
// for the next parse. A socket is polled from the next tick after it is watched, so handlers
// that end quickly cost a map insert and erase and nothing else.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vost::httpserver {

class HangupWatch {
 public:
  explicit HangupWatch(std::chrono::milliseconds tick = std::chrono::milliseconds(50));
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Fires stop when the peer of fd goes away. The caller keeps fd open until unwatch.
  std::uint64_t watch(int fd, std::stop_source stop);
  // Once this returns the watch no longer polls fd.
  void unwatch(std::uint64_t ticket);

 private:
  struct Entry {
    int fd;
    std::stop_source stop;
  };
  void run();

  std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace vost::httpserver
