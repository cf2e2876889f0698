#pragma once
// What the blob store holds, for metrics and the health page: a walk of its directories that
// stops after a bounded number of entries instead of stalling a scrape on a huge store.
#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace vost::cas {

struct Usage {
  std::int64_t Blobs = 0;
  std::int64_t BlobBytes = 0;
  std::int64_t Uploads = 0;        // partial uploads waiting for their remaining bytes
  std::int64_t UploadBytes = 0;    // bytes those partial uploads have received
  std::int64_t FreeBytes = 0;      // available to the console on the store's file system
};

// ErrorKind::timeout past max_entries directory entries; a missing directory counts as empty.
Result<Usage> MeasureUsage(const std::string& root, std::int64_t max_entries);

}  // namespace vost::cas
