/*
 * Writes log lines one at a time under a shared mutex, either to a sink set by SetSink or to
 * standard error. It also builds the JSON line of the error log for Report.
 */
#include "platform/errorlog.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::errorlog {
namespace {

std::mutex& lineMutex() {
  static std::mutex mu;
  return mu;
}

LineSink& sink() {
  static LineSink s;
  return s;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    // write may take only part of the buffer, so the loop continues from where it stopped.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void WriteLine(std::string_view line) {
  // The line feed is added before the lock is taken, so only the write itself is inside the
  // critical section; a sink gets the line without it.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::lock_guard lock(lineMutex());
  if (auto& s = sink()) {
    s(line);
    return;
  }
  writeAll(STDERR_FILENO, out);
}

void Report(std::string_view what, const Error& error, std::string_view request_id) {
  std::string line = "{\"time\":";
  line += json::quote(timefmt::rfc3339_nano(system_now()));
  line += ",\"level\":\"error\"";
  if (!request_id.empty()) {
    line += ",\"request_id\":";
    line += json::quote(request_id);
  }
  line += ",\"msg\":";
  line += json::quote(what);
  line += ",\"error\":";
  line += json::quote(error.message);
  line += '}';
  WriteLine(json::html_safe(line));
}

void SetSink(LineSink s) {
  // This takes the same mutex as WriteLine, so a sink is never swapped while a line is being
  // written to it.
  std::lock_guard lock(lineMutex());
  sink() = std::move(s);
}

}  // namespace vost::errorlog
