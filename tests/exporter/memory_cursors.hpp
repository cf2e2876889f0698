/*
 * An in-memory cursor store: one cursor per sink name in a map guarded by a mutex. A sink never
 * written reads as 0. The first write for a sink is taken whatever expected says. Later writes
 * succeed only if the stored value equals expected, and otherwise fail as stale. set overwrites
 * the export sink's cursor without any check.
 */
#pragma once
// A cursor store in memory with the console store's compare-and-set rule.
#include <map>
#include <mutex>
#include <string>

#include "exporter/exporter.hpp"

namespace vost::testing {

class MemoryCursors final : public exporter::CursorStore {
 public:
  Result<std::int64_t> ExportCursor(std::string_view sink) override {
    std::lock_guard lock(mu_);
    auto it = cursors_.find(std::string(sink));
    return it == cursors_.end() ? 0 : it->second;
  }
  Status SetExportCursor(std::string_view sink, std::int64_t expected, std::int64_t next, Time) override {
    std::lock_guard lock(mu_);
    auto [it, inserted] = cursors_.try_emplace(std::string(sink), next);
    if (inserted) return {};
    if (it->second != expected) return fail("console store: export cursor changed concurrently", ErrorKind::stale);
    it->second = next;
    return {};
  }
  void set(std::int64_t cursor) {
    std::lock_guard lock(mu_);
    cursors_[std::string(exporter::kSink)] = cursor;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> cursors_;
};

}  // namespace vost::testing
