#include "platform/http/hangup.hpp"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace vost::httpserver {

HangupWatch::HangupWatch(std::chrono::milliseconds tick) : tick_(tick), thread_([this] { run(); }) {}

HangupWatch::~HangupWatch() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::uint64_t HangupWatch::watch(int fd, std::stop_source stop) {
  std::lock_guard lock(mu_);
  std::uint64_t ticket = next_++;
  bool was_empty = entries_.empty();
  entries_.emplace(ticket, Entry{fd, std::move(stop)});
  if (was_empty) cv_.notify_one();
  return ticket;
}

void HangupWatch::unwatch(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  entries_.erase(ticket);
}

void HangupWatch::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> tickets;
  std::vector<std::stop_source> gone;
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (entries_.empty()) {
      cv_.wait(lock, [&] { return quit_ || !entries_.empty(); });
      continue;
    }
    // One look per tick; freshly watched sockets wait a tick, as most handlers are done by then.
    cv_.wait_for(lock, tick_, [&] { return quit_; });
    if (quit_) break;
    fds.clear();
    tickets.clear();
    for (const auto& [ticket, e] : entries_) {
      fds.push_back({e.fd, POLLRDHUP, 0});
      tickets.push_back(ticket);
    }
    lock.unlock();
    // An fd unwatched meanwhile may be closed or even reused; its result is matched by ticket
    // below and dropped.
    int n = ::poll(fds.data(), fds.size(), 0);
    lock.lock();
    if (n <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
      auto it = entries_.find(tickets[i]);
      if (it == entries_.end()) continue;
      gone.push_back(std::move(it->second.stop));
      entries_.erase(it);
    }
    // Stop callbacks are the handlers' code: run them without the lock.
    lock.unlock();
    for (auto& s : gone) s.request_stop();
    gone.clear();
    lock.lock();
  }
}

}  // namespace vost::httpserver
