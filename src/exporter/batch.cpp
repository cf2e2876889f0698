// Reading the log from a cursor, the request body and the credential file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "exporter/exporter.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vost::exporter {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;
// A line with its line feed.
constexpr std::size_t kMaxRecord = eventstream::kMaxLineBytes + 1;
constexpr std::size_t kCredentialLimit = 4096;

}  // namespace

Result<Batch> ReadBatch(const std::string& path, std::int64_t offset, std::int64_t batch_size) {
  Batch batch;
  batch.end = offset;
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return batch;
    return fail(files::errno_error("open", path, errno));
  }
  auto info = files::examine_fd(fd.get());
  if (!info) return fail(info.error());
  batch.file_size = static_cast<std::int64_t>(info->size);
  if (offset < 0 || batch.file_size < offset) return fail("Vost event cursor is beyond the log", ErrorKind::invalid);

  // A line that can never be read ends the batch before it, so that the events ahead of it
  // still go; the next batch starts at that line and fails there until it is repaired.
  constexpr const char* oversized = "Vost event log has an incomplete or oversized record";
  auto stop_at_bad_line = [&](const char* message) -> Result<Batch> {
    if (batch.lines.empty()) return fail(message, ErrorKind::invalid);
    return std::move(batch);
  };
  // Lines are appended whole, so everything before the last line feed read is complete; a
  // tail without one is an append in progress or a torn write.
  std::string buf;
  std::size_t start = 0;  // of the current line in buf
  std::int64_t pos = offset;
  bool eof = false;
  while (static_cast<std::int64_t>(batch.lines.size()) < batch_size) {
    auto nl = buf.find('\n', start);
    if (nl == std::string::npos) {
      // Already longer than any line may be with its line feed.
      if (buf.size() - start >= kMaxRecord) return stop_at_bad_line(oversized);
      if (eof) {
        if (buf.size() == start) break;
        return fail(oversized, ErrorKind::unavailable);
      }
      buf.erase(0, start);
      start = 0;
      const std::size_t have = buf.size();
      buf.resize(have + kReadChunk);
      ssize_t n = ::pread(fd.get(), buf.data() + have, kReadChunk, pos);
      if (n < 0 && errno == EINTR) {
        buf.resize(have);
        continue;
      }
      if (n < 0) return fail(files::errno_error("read", path, errno));
      buf.resize(have + static_cast<std::size_t>(n));
      pos += n;
      eof = n == 0;
      continue;
    }
    if (nl + 1 - start > kMaxRecord) return stop_at_bad_line(oversized);
    std::string_view line(buf.data() + start, nl - start);
    auto event = eventstream::DecodeLine(line);
    if (!event) return stop_at_bad_line("Vost event log contains invalid evidence");
    batch.last_id = std::move(event->ID);
    batch.lines.emplace_back(line);
    batch.end += static_cast<std::int64_t>(nl + 1 - start);
    start = nl + 1;
  }
  batch.file_size = std::max(batch.file_size, pos);
  return batch;
}

std::string EncodeBody(const std::vector<std::string>& lines) {
  std::size_t size = 32;
  for (const auto& l : lines) size += l.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"events\":[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) body += ',';
    body += lines[i];
  }
  body += "],\"schema_version\":1}";
  return body;
}

Result<std::string> ReadCredential(const std::string& path) {
  if (!files::is_clean_absolute(path)) return fail("Farwatch credential path is invalid", ErrorKind::invalid);
  const auto refused = [] { return fail("Farwatch credential is invalid", ErrorKind::invalid); };
  auto content = files::read_private(path, kCredentialLimit);
  if (!content) return content.error().is(ErrorKind::invalid) ? refused() : fail(content.error());
  std::string_view credential = text::trim_space(*content);
  const bool word = std::none_of(credential.begin(), credential.end(), [](char c) {
    return c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == ' ';
  });
  if (credential.empty() || !word) return refused();
  return std::string(credential);
}

}  // namespace vost::exporter
