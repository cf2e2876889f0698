#pragma once
// Ships the local event log to the Farwatch collector: bounded batches of raw log lines from
// a byte cursor kept in the console store, a bearer credential read afresh on every pass, and
// the cursor moved (compare-and-set) only once the collector answered 2xx. Delivery is at
// least once; a resent batch carries the same idempotency key while its content is unchanged.
//
//   exporter::Exporter x{.Log = log, .Store = &cursors, .URL = url, .CredentialFile = path, .BatchSize = 256};
//   if (auto st = x.Check(); !st) return st;          // at start, while opening resources
//   tasks.Start("export", TaskGroup::kNoDeadline, [x](std::stop_token stop) { x.Run(stop); });
//   x.Health->StalledAt();                            // a line that cannot be read holds export here
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eventstream/log.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::httpclient {
class Client;
}
namespace vost::store {
class Store;
}

namespace vost::exporter {

inline constexpr std::string_view kSink = "farwatch";
inline constexpr std::int64_t kMaxBatchSize = 256;

// Where the cursor is kept: the console store serves (StoreCursors).
class CursorStore {
 public:
  virtual ~CursorStore() = default;
  virtual Result<std::int64_t> ExportCursor(std::string_view sink) = 0;
  virtual Status SetExportCursor(std::string_view sink, std::int64_t expected, std::int64_t next, Time now) = 0;
};

class StoreCursors final : public CursorStore {
 public:
  explicit StoreCursors(store::Store& store) : store_(store) {}
  Result<std::int64_t> ExportCursor(std::string_view sink) override;
  Status SetExportCursor(std::string_view sink, std::int64_t expected, std::int64_t next, Time now) override;

 private:
  store::Store& store_;
};

// What a running exporter tells the rest of the process. Shared by every copy of the
// Exporter, read by the readiness probe.
class ExportHealth {
 public:
  // The cursor of a line that can never be read (malformed or oversized), or a cursor beyond
  // the end of the log: export holds there until the file or the cursor is repaired.
  std::optional<std::int64_t> StalledAt() const;

  void Stalled(std::int64_t offset);
  // The log read cleanly at the cursor.
  void Moved();
  // A pass that ended well.
  void Succeeded();
  // A pass that failed. True when it is news worth one line on the error log: another
  // failure, or a stall at another offset, than the one last reported.
  bool Failed(const Error& error);

 private:
  mutable std::mutex mu_;
  std::optional<std::int64_t> stalled_at_;
  std::optional<std::pair<std::string, std::optional<std::int64_t>>> reported_;
};

// A batch read from the log.
struct Batch {
  std::vector<std::string> lines;  // raw lines, without their line feeds
  std::string last_id;             // the last event's ID
  std::int64_t end = 0;            // the offset just after the last line taken
  std::int64_t file_size = 0;      // the file's size when read
};

// Reads up to batch_size events from offset. A missing file or nothing at offset gives an
// empty batch; a line that can never be read ends the batch before it. Errors: "Vost event
// cursor is beyond the log", "Vost event log has an incomplete or oversized record" (a line
// over its bound at offset, or a partial last line anywhere: the batch waits for it whole),
// "Vost event log contains invalid evidence" (at offset); all of kind invalid except the
// partial last line, which is of kind unavailable (it completes on its own).
Result<Batch> ReadBatch(const std::string& path, std::int64_t offset, std::int64_t batch_size);

// The request body: the raw lines spliced into {"events":[...],"schema_version":1}.
std::string EncodeBody(const std::vector<std::string>& lines);

// The credential: a private regular file of 1 to 4096 bytes whose trimmed content is one
// word. "Farwatch credential path is invalid", "Farwatch credential is invalid".
Result<std::string> ReadCredential(const std::string& path);

struct PassResult {
  std::size_t sent = 0;     // events accepted by the collector in this pass
  std::int64_t cursor = 0;  // the cursor after the pass
  bool backlog = false;     // accepted, and more of the log is waiting
};

// The next batch, read while the current one is in flight.
struct ReadAhead;
std::shared_ptr<ReadAhead> NewReadAhead();

struct Exporter {
  std::shared_ptr<const eventstream::Log> Log;
  CursorStore* Store = nullptr;
  std::string URL;
  std::string CredentialFile;
  std::int64_t BatchSize = 0;
  // Absent: one client of the exporter's own, shared by its copies, that refuses redirects.
  std::shared_ptr<const httpclient::Client> HTTP;
  // The bound on one request, redirects refused, connection and body included.
  std::chrono::milliseconds Timeout{15000};
  // Between passes while nothing is waiting, or after a failure.
  std::chrono::milliseconds Interval{2000};
  Now Clock;
  std::shared_ptr<ExportHealth> Health = std::make_shared<ExportHealth>();
  // Shared by the copies; absent: every batch is read when its pass begins.
  std::shared_ptr<ReadAhead> Ahead = NewReadAhead();

  // At start: "Farwatch exporter configuration is invalid" for a missing store, an empty URL,
  // a batch size outside 1 to 256 or a log failing its check; then the credential's error.
  Status Check() const;
  // One pass at once, then another at every interval until stop fires; while a backlog
  // remains and batches are accepted, the next pass follows at once. A failure is reported
  // to the error log once until something changes; a request in flight ends with stop.
  void Run(std::stop_token stop) const;
  // One export pass: at most one batch. Errors leave the cursor where it was.
  Result<PassResult> Pass(std::stop_token stop) const;
};

}  // namespace vost::exporter
