#pragma once
// The forge side of the leased Git source proxy: a build worker's clone or fetch request,
// checked to be the read side of Git smart HTTP and nothing else, sent on to the forge with
// the source's own credentials. Bodies stream both ways; neither is ever held whole.
//
//   forge::GitRequest g{.Method = "POST", .Endpoint = "git-upload-pack", ...};
//   auto answer = forge.GitHTTP(stop, g, body_reader, job);   // open: copy it to the client
//   while (auto n = answer->read(buf, sizeof buf); n && *n > 0) ...
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace vost::forge {

// Upload-pack request bodies, counted as they arrive when their length is not declared.
inline constexpr std::int64_t kMaxGitRequestBytes = std::int64_t{16} << 20;
// Forge answers relayed to a worker; a longer one fails as it streams.
inline constexpr std::uint64_t kMaxGitResponseBytes = std::uint64_t{512} << 20;

// What the worker asked for, as it arrived.
struct GitRequest {
  std::string_view Method;
  std::string_view Endpoint;  // the path after "/git/", one trailing "/" removed
  std::string_view Query;     // raw, without "?"
  // The declared length; -1 for a body sent in chunks, whose length shows only as it streams.
  std::int64_t ContentLength = 0;
  std::string_view ContentType;      // empty when absent
  std::string_view ContentEncoding;  // empty, or "gzip" (Git compresses larger requests)
  std::string_view GitProtocol;      // empty when absent
};

// Only discovery ("GET info/refs?service=git-upload-pack", no body) and upload-pack
// ("POST git-upload-pack", its request type, at most 16 MiB) pass, only protocol version 2
// when one is asked for, and only identity or gzip bodies. Refusals are invalid:
// "Git discovery request is invalid", "Git upload-pack request is invalid", "Git method is
// invalid", "Git protocol is invalid".
Status CheckGitRequest(const GitRequest& request);

}  // namespace vost::forge
