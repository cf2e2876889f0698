#pragma once
// The package registry client: pulls one explicitly selected package version from the
// forge's generic registry into the content-addressed blob store.
//
//   packages::Client client{.BaseURL = source.base_url, .Owner = source.owner,
//                           .TokenFile = source.token_file, .Root = candidate_root};
//   auto pulled = client.Pull({.Stop = req.stop}, {.Package = "shop-api", .Version = "1.2.3",
//                              .Filename = "shop-api-1.2.3.tar.gz", .Manifest = "manifest.json",
//                              .SHA256 = digest});
//
// The artifact (up to 512 MiB) streams from the registry into the store, which hashes it on
// the way and keeps nothing unless the digest matches; only the manifest (up to 1 MiB) and the
// token are held in memory. The token is sent to the base URL's origin only: a redirect is
// followed only to https on the same host and port.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::httpclient {
class Client;
}

namespace vost::packages {

inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::int64_t kArtifactLimit = std::int64_t{512} << 20;

// What ends a pull besides its own failures: the caller's stop token and an optional deadline.
struct Context {
  std::stop_token Stop;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// Time limits of one registry exchange. There is no overall limit: a large artifact from a slow
// registry may take long, but a stalled one fails on the low-speed limit.
struct Transfer {
  std::chrono::milliseconds Connect{10000};
  // Fewer than LowSpeedBytes a second for LowSpeedTime ends the exchange (timeout).
  std::uint32_t LowSpeedBytes = 1024;
  std::chrono::seconds LowSpeedTime{30};
};

struct Selection {
  std::string Package;
  std::string Version;
  std::string Filename;  // the artifact's file name
  std::string Manifest;  // the manifest's file name
  std::string SHA256;    // the expected artifact digest
};

struct Pulled {
  std::string ArtifactPath;  // the blob in the content-addressed store
  std::string Manifest;      // raw bytes, not yet checked
};

struct Client {
  std::string BaseURL;    // https, a host and an optional port, nothing else
  std::string Owner;
  std::string TokenFile;  // a private file holding the registry token
  std::string Root;       // the content-addressed store's root
  // Absent: a client made for the pull.
  const httpclient::Client* HTTP = nullptr;
  packages::Transfer Transfer;

  // Errors: "package selection is invalid", "package digest is invalid" (invalid), the store's
  // and the token file's errors, then "pull manifest: ", "pull artifact: " or "store artifact: "
  // followed by the cause. A registry answer other than 200 with a declared length of 1 to the
  // limit is "package registry returned <status line>" (unavailable). A stop or a deadline
  // keeps its kind (cancelled, timeout) through the wrapping. A failed pull leaves nothing in
  // the store.
  Result<Pulled> Pull(const Context& context, const Selection& selection) const;
};

// The registry token: a clean absolute path to a private regular file (not a link) of at most
// 4096 bytes, whose trimmed content is 1 to 2048 bytes without NUL, CR, LF, tab or space.
// Errors: "secret path must be clean and absolute", "secret must be a private bounded regular
// file", "secret file is invalid"; read errors as they come.
Result<std::string> ReadSecret(const std::string& path);

}  // namespace vost::packages
