/*
 * A producer and a consumer share one mutex and one condition variable. write queues a copy of
 * each piece, and read drains the queue from the front, tracking front_offset_ into a partly read
 * chunk. buffered_ holds the count of unread bytes. close records the end and any failure, while
 * abandon discards what is queued and makes writes fail.
 */
#include "forge/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace vost::forge::detail {

Status Pipe::write(std::string_view piece) {
  std::unique_lock lock(mu_);
  // A piece larger than the capacity is taken once the pipe is empty.
  changed_.wait(lock, [&] { return abandoned_ || buffered_ == 0 || buffered_ + piece.size() <= capacity_; });
  if (abandoned_) return fail("forge download reader stopped", ErrorKind::cancelled);
  // An empty piece still waits and still notices abandonment, but it queues nothing.
  if (piece.empty()) return {};
  chunks_.emplace_back(piece);
  buffered_ += piece.size();
  changed_.notify_all();
  return {};
}

void Pipe::close(std::optional<Error> failure) {
  std::lock_guard lock(mu_);
  closed_ = true;
  // A later close replaces the failure recorded by an earlier one.
  failure_ = std::move(failure);
  changed_.notify_all();
}

Result<std::size_t> Pipe::read(char* dst, std::size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return buffered_ > 0 || closed_; });
  // Bytes already queued are delivered before the recorded failure or the end is reported.
  if (buffered_ == 0) {
    if (failure_) return fail(*failure_);
    return std::size_t{0};
  }
  std::size_t done = 0;
  while (done < n && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    // A single read may copy from several chunks, ending partway into the last one.
    std::size_t take = std::min(n - done, front.size() - front_offset_);
    std::memcpy(dst + done, front.data() + front_offset_, take);
    done += take;
    front_offset_ += take;
    if (front_offset_ == front.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  buffered_ -= done;
  // This wakes a writer that is waiting for room.
  changed_.notify_all();
  return done;
}

void Pipe::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  chunks_.clear();
  buffered_ = 0;
  changed_.notify_all();
}

}  // namespace vost::forge::detail
