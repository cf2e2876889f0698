#pragma once
// Protocol errors of the verifier: a type that says which check failed, a detail text and a
// developer text. The passkey service replaces them with its own messages and kinds.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::authwebauthn {

namespace error_type {
inline constexpr std::string_view invalid_request = "invalid_request";
inline constexpr std::string_view parse_error = "parse_error";
inline constexpr std::string_view challenge_mismatch = "challenge_mismatch";
inline constexpr std::string_view verification_error = "verification_error";
inline constexpr std::string_view invalid_attestation = "invalid_attestation";
inline constexpr std::string_view invalid_certificate = "invalid_certificate";
inline constexpr std::string_view invalid_signature = "invalid_signature";
inline constexpr std::string_view unsupported_key = "unsupported_key";
inline constexpr std::string_view not_implemented = "not_implemented";
}  // namespace error_type

// Named apart from vost::Error, which every other layer of this module returns.
struct ProtocolError {
  std::string type;
  std::string details;
  std::string info;

  // The detail text alone, as callers wrap it ("authwebauthn: verify registration: <details>").
  const std::string& message() const { return details; }
  // A refused ceremony: the browser's response did not prove what it had to.
  vost::Error to_error() const { return vost::Error{details, kind()}; }
  ErrorKind kind() const {
    if (type == error_type::not_implemented) return ErrorKind::other;
    if (type == error_type::invalid_request || type == error_type::parse_error) return ErrorKind::invalid;
    return ErrorKind::unauthenticated;
  }
};

template <class T>
using Outcome = std::expected<T, ProtocolError>;
using Checked = std::expected<void, ProtocolError>;

inline std::unexpected<ProtocolError> refuse(std::string_view type, std::string details, std::string info = {}) {
  return std::unexpected(ProtocolError{std::string(type), std::move(details), std::move(info)});
}
// A lower-layer failure under a fixed detail text; its message becomes the developer text.
inline std::unexpected<ProtocolError> refuse(std::string_view type, std::string details, const vost::Error& cause) {
  return refuse(type, std::move(details), cause.message);
}

}  // namespace vost::authwebauthn
