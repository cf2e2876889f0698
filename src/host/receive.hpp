#pragma once
// The header that opens an artifact transfer, and the length framing of agent input.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::host {

inline constexpr std::int64_t max_artifact_bytes = 536870912;
inline constexpr std::size_t max_receive_header_bytes = 65536;

struct ReceiveHeader {
  std::string protocol = "vost-receive-v1";
  std::string target_id;
  std::string service;
  std::string artifact_name;
  std::int64_t size = 0;
  std::string sha256;
  std::string approved_sha256;
  std::string configuration_sha256;
  bool activate = true;
  bool approve_forward_only = false;
};

// "receive header is invalid" unless every field holds what the agent may accept.
Status CheckReceiveHeader(const ReceiveHeader& header);
// Compact JSON, keys in protocol order; approve_forward_only only when true.
// "receive header exceeds limit" past 64 KiB.
Result<std::string> EncodeReceiveHeader(const ReceiveHeader& header);

// A 4-byte big-endian length, then the bytes.
std::string Frame(std::string_view bytes);

}  // namespace vost::host
