// Header and query values from any worker: a chunk's "Content-Range" (after an 8-byte content
// length), "wait_seconds", "X-Vost-Blob-Size" and presented secrets. Parsing never crashes,
// and what it accepts keeps the forms' promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/encoding.hpp"
#include "workers/workers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::int64_t length = 0;
  std::string_view header = input;
  if (size >= sizeof length) {
    std::memcpy(&length, data, sizeof length);
    header.remove_prefix(sizeof length);
  }
  if (auto r = workers::ParseContentRange(header, length)) {
    // start..end of total with the declared length.
    const std::int64_t end = r->Start + length - 1;
    if (r->Start < 0 || length < 1 || end >= r->Total) std::abort();
    auto again = workers::ParseContentRange(
        "bytes " + std::to_string(r->Start) + "-" + std::to_string(end) + "/" + std::to_string(r->Total), length);
    if (!again || again->Start != r->Start || again->Total != r->Total) std::abort();
  }

  if (auto wait = workers::ParseWaitSeconds(input); wait && (*wait < 0 || *wait > 20)) std::abort();
  (void)workers::ParseBlobSize(input);

  for (auto prefix : {workers::kEnrollmentPrefix, workers::kCredentialPrefix, workers::kLeasePrefix}) {
    if (!workers::IsSecret(prefix, input)) continue;
    auto secret = encoding::decode_base64url(input.substr(prefix.size() + 1));
    if (input.size() != workers::kSecretSize || !input.starts_with(prefix) || input[prefix.size()] != '_' || !secret ||
        secret->size() != 32)
      std::abort();
  }
  return 0;
}
