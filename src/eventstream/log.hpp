#pragma once
// The local event log "vost-events.jsonl" beside the database file.
#include <string>

#include "platform/error.hpp"

namespace vost::eventstream {

inline constexpr const char* kLogName = "vost-events.jsonl";

class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  // The log path for a database file: its directory joined with the log name.
  static Log ForDatabase(const std::string& database_path);

  const std::string& path() const { return path_; }
  // Path and permission rules; run at start, before every append and every export pass.
  Status Check() const;

 private:
  std::string path_;
};

}  // namespace vost::eventstream
