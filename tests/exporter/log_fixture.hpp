#pragma once
// Event log lines for exporter tests, written straight to the file (appends through the Log
// would flush each line: slow for hundreds of events, and what is tested here is reading).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "eventstream/event.hpp"

namespace vost::testing {

inline std::string event_id(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "evt-%06d", n);
  return buf;
}

// The log line (without its line feed) of event n.
inline std::string event_line(int n) {
  auto e = eventstream::New(eventstream::kAuditSchema, event_id(n), "corr-export", Time(std::chrono::seconds(1800000000)),
                            eventstream::Audit{"operator", "export.test", "event", std::to_string(n), "succeeded"});
  return *eventstream::EncodeLine(*e);
}

// Appends events [first, first + count) to path (created 0600), each with its line feed.
inline void append_events(const std::string& path, int first, int count) {
  std::string data;
  for (int n = first; n < first + count; ++n) data += event_line(n) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

inline void append_raw(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

}  // namespace vost::testing
