/*
 * Validates and serializes the JSON header that opens an artifact transfer, and length-prefixes
 * bytes sent to the agent. A caller checks a header with CheckReceiveHeader, encodes it with
 * EncodeReceiveHeader, then passes the text through Frame so the agent reads exactly that many
 * header bytes before the artifact follows.
 */
#include "host/receive.hpp"

#include <boost/json.hpp>

#include "inventory/inventory.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"

namespace vost::host {

Status CheckReceiveHeader(const ReceiveHeader& h) {
  // The digest must equal the approved one, activate must be true, and size must lie in
  // 1..max_artifact_bytes (512 MiB).
  bool ok = h.protocol == "vost-receive-v1" && inventory::IsIdentifier(h.target_id) && inventory::IsIdentifier(h.service) &&
            inventory::IsName(h.artifact_name) && h.size >= 1 && h.size <= max_artifact_bytes &&
            h.sha256 == h.approved_sha256 && encoding::is_digest(h.sha256) &&
            encoding::is_digest(h.configuration_sha256) && h.activate;
  if (!ok) return fail("receive header is invalid", ErrorKind::invalid);
  return {};
}

Result<std::string> EncodeReceiveHeader(const ReceiveHeader& h) {
  boost::json::object o;
  o["protocol"] = h.protocol;
  o["target_id"] = h.target_id;
  o["service"] = h.service;
  o["artifact_name"] = h.artifact_name;
  o["size"] = h.size;
  o["sha256"] = h.sha256;
  o["approved_sha256"] = h.approved_sha256;
  o["configuration_sha256"] = h.configuration_sha256;
  o["activate"] = h.activate;
  if (h.approve_forward_only) o["approve_forward_only"] = true;
  std::string out = json::encode(o);
  if (out.size() > max_receive_header_bytes) return fail("receive header exceeds limit", ErrorKind::invalid);
  return out;
}

std::string Frame(std::string_view bytes) {
  auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out;
  out.reserve(4 + bytes.size());
  // The length goes most significant byte first: 300 (0x12C) becomes the bytes 00 00 01 2C.
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(bytes);
  return out;
}

}  // namespace vost::host
