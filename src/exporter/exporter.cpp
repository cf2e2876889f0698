// The export loop and one pass of it.
#include "exporter/exporter.hpp"

#include <future>

#include "platform/errorlog.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/taskgroup.hpp"
#include "store/store.hpp"

namespace vost::exporter {

namespace {

// Bytes of an answer read before it is dropped; a longer 2xx answer still counts.
constexpr std::uint64_t kAnswerBytes = 4096;

const std::shared_ptr<const httpclient::Client>& own_client() {
  // One per process: it keeps the collector's connection open between batches.
  static const auto client = std::make_shared<const httpclient::Client>();
  return client;
}

}  // namespace

// A full batch read at the offset where the batch in flight ends. Lines are only appended and
// a whole line is never cut, so it is still what the log holds there once that batch is
// accepted; a pass uses it only when the stored cursor has moved exactly there.
struct ReadAhead {
  std::mutex mu;
  std::int64_t offset = -1;
  std::future<Result<Batch>> batch;

  void start(std::string path, std::int64_t at, std::int64_t size) {
    std::lock_guard lock(mu);
    offset = at;
    batch = std::async(std::launch::async, [path = std::move(path), at, size] { return ReadBatch(path, at, size); });
  }
  // The batch read ahead at cursor, when it is full; else nothing.
  std::optional<Batch> take(std::int64_t cursor, std::int64_t size) {
    std::lock_guard lock(mu);
    if (!batch.valid()) return std::nullopt;
    auto read = batch.get();
    const bool usable = offset == cursor && read && std::ssize(read->lines) == size;
    offset = -1;
    if (!usable) return std::nullopt;
    return std::move(*read);
  }
};

std::shared_ptr<ReadAhead> NewReadAhead() { return std::make_shared<ReadAhead>(); }

Result<std::int64_t> StoreCursors::ExportCursor(std::string_view sink) { return store_.ExportCursor(sink); }

Status StoreCursors::SetExportCursor(std::string_view sink, std::int64_t expected, std::int64_t next, Time now) {
  return store_.SetExportCursor(sink, expected, next, now);
}

std::optional<std::int64_t> ExportHealth::StalledAt() const {
  std::lock_guard lock(mu_);
  return stalled_at_;
}

void ExportHealth::Stalled(std::int64_t offset) {
  std::lock_guard lock(mu_);
  stalled_at_ = offset;
}

void ExportHealth::Moved() {
  std::lock_guard lock(mu_);
  stalled_at_.reset();
}

void ExportHealth::Succeeded() {
  std::lock_guard lock(mu_);
  reported_.reset();
}

bool ExportHealth::Failed(const Error& error) {
  std::lock_guard lock(mu_);
  auto now = std::make_pair(error.message, stalled_at_);
  if (reported_ == now) return false;
  reported_ = std::move(now);
  return true;
}

Status Exporter::Check() const {
  if (!Store || URL.empty() || BatchSize < 1 || BatchSize > kMaxBatchSize || !Log || !Log->Check())
    return fail("Farwatch exporter configuration is invalid", ErrorKind::invalid);
  if (auto credential = ReadCredential(CredentialFile); !credential) return fail(credential.error());
  return {};
}

Result<PassResult> Exporter::Pass(std::stop_token stop) const {
  if (!Store || BatchSize < 1 || BatchSize > kMaxBatchSize || !Log)
    return fail("Farwatch exporter configuration is invalid", ErrorKind::invalid);
  if (auto st = Log->Check(); !st) return fail(st.error());
  auto cursor = Store->ExportCursor(kSink);
  if (!cursor) return fail(cursor.error());
  PassResult result{.cursor = *cursor};

  std::optional<Batch> ahead = Ahead ? Ahead->take(*cursor, BatchSize) : std::nullopt;
  Result<Batch> batch = ahead ? Result<Batch>(std::move(*ahead)) : ReadBatch(Log->path(), *cursor, BatchSize);
  if (!batch) {
    // Invalid: a bad or oversized line, or a cursor past the end, which stays so until the
    // file or the cursor is repaired. An incomplete last line completes on its own.
    if (Health && batch.error().is(ErrorKind::invalid)) Health->Stalled(*cursor);
    return fail(batch.error());
  }
  if (Health) Health->Moved();
  if (batch->lines.empty()) return result;

  auto credential = ReadCredential(CredentialFile);
  if (!credential) return fail(credential.error());

  httpclient::Request req{.method = "POST", .url = URL};
  req.headers.add("Authorization", "Bearer " + *credential);
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Idempotency-Key", batch->last_id);
  req.body = EncodeBody(batch->lines);
  httpclient::Options options{.deadline = std::chrono::steady_clock::now() + Timeout,
                              .max_body = kAnswerBytes,
                              .truncate_2xx = true,
                              .redirects = httpclient::Redirects::refuse,
                              .stop = stop,
                              .http1 = true};
  // Refused by its head: only a 2xx answer's body is worth reading.
  auto head = [](const httpclient::Response& res) -> Status {
    if (res.status >= 300 && res.status <= 399) return fail("Farwatch redirect forbidden", ErrorKind::unavailable);
    if (!res.ok()) return fail("Farwatch collector refused the batch: " + res.status_line(), ErrorKind::unavailable);
    return {};
  };
  // More waiting behind a full batch: read it while this one is in flight.
  if (Ahead && std::ssize(batch->lines) == BatchSize && batch->end < batch->file_size)
    Ahead->start(Log->path(), batch->end, BatchSize);
  const auto& client = HTTP ? HTTP : own_client();
  auto res = client->send(req, [](std::string_view) -> Status { return {}; }, options, head);
  if (!res) return fail(res.error());

  auto moved = Store->SetExportCursor(kSink, *cursor, batch->end, or_system(Clock)());
  result.sent = batch->lines.size();
  // Refused (another exporter moved the cursor): the next pass reads it afresh.
  result.cursor = moved ? batch->end : *cursor;
  result.backlog = moved && (batch->end < batch->file_size || std::ssize(batch->lines) == BatchSize);
  return result;
}

void Exporter::Run(std::stop_token stop) const {
  while (!stop.stop_requested()) {
    auto pass = Pass(stop);
    if (stop.stop_requested()) return;
    if (pass) {
      if (Health) Health->Succeeded();
      // Batches accepted and more waiting: a sustained rate above one batch per interval
      // would otherwise fall behind without end.
      if (pass->backlog) continue;
    } else if (!Health || Health->Failed(pass.error())) {
      auto stalled = Health ? Health->StalledAt() : std::nullopt;
      if (stalled)
        errorlog::Report("Farwatch export stalled at event log offset " + std::to_string(*stalled), pass.error());
      else
        errorlog::Report("Farwatch export pass failed", pass.error());
    }
    if (!SleepFor(stop, Interval)) return;
  }
}

}  // namespace vost::exporter
