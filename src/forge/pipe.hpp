#pragma once
// A bounded hand-over from a thread that pushes bytes (an HTTPS response sink) to one that
// pulls them (a blob store import), so a download is stored as it arrives and never held.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cas/store.hpp"
#include "platform/error.hpp"

namespace vost::forge::detail {

class Pipe final : public cas::Reader {
 public:
  explicit Pipe(std::size_t capacity) : capacity_(capacity) {}

  // Producer: waits while the pipe is full; fails once the consumer has abandoned it.
  Status write(std::string_view piece);
  // Producer: the end of the bytes, or the failure that ended them.
  void close(std::optional<Error> failure = std::nullopt);

  // Consumer: at most n bytes, waiting for some; 0 at the end; the producer's failure.
  Result<std::size_t> read(char* dst, std::size_t n) override;
  // Consumer: takes no more; a waiting or later write fails.
  void abandon();

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t front_offset_ = 0;  // bytes of chunks_.front() already read
  std::size_t buffered_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  std::optional<Error> failure_;
};

}  // namespace vost::forge::detail
