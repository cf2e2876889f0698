#pragma once
// The local event log "vost-events.jsonl" beside the database file: one compact JSON event
// per line, only ever appended. Any number of threads and processes may append at once;
// an exclusive lock on the file keeps their lines whole, and every returned append is on
// stable storage.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "eventstream/event.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace vost::eventstream {

inline constexpr const char* kLogName = "vost-events.jsonl";

// Where services send their events.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Append(const Event& event) const = 0;
};

// For events that follow a stored outcome: builds the event and appends it when a sink is
// given. A failure is reported to the error log as "<what> event not built" or "<what> event
// not written"; it never undoes the outcome.
void Emit(const Sink* sink, std::string_view what, std::string_view schema, std::string_view id,
          std::string_view correlation_id, Time occurred_at, const Payload& payload);

// A value: every holder of the same path writes the same file. Copies share one open
// descriptor per process; a path that now names another file is opened again.
class Log final : public Sink {
 public:
  explicit Log(std::string path);
  // The log path for a database file: its directory joined with the log name.
  static Log ForDatabase(const std::string& database_path);

  const std::string& path() const { return path_; }
  // Path and permission rules; run at start, before every append and every export pass.
  Status Check() const;
  // Checks the log and the event, then appends the line durably. An unterminated last line
  // (left by an append that failed part-way) is cut off first, under the lock.
  Status Append(const Event& event) const override;

 private:
  struct Handle;
  // Check's rules; gives the file as examined, or nothing when it does not exist yet.
  Result<std::optional<files::Info>> examine() const;

  std::string path_;
  std::shared_ptr<Handle> handle_;
};

}  // namespace vost::eventstream
