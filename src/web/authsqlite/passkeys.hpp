#pragma once
// Passkey rows of the account schema: ceremonies, enrollment tokens and credentials.
#include <string>

#include "platform/clock.hpp"

namespace vost::authsqlite {

struct Ceremony {
  std::string Digest;  // SHA-256 of the ceremony token (32 bytes, not all zero)
  std::string Kind;    // "registration", "login" or "approval"
  std::string UserID;  // empty only for "login"
  std::string Label;   // the new passkey's label for "registration"; empty otherwise
  std::string SessionData;    // the verifier's session data as JSON
  std::string BindingDigest;  // 32 bytes; all zero unless "approval"
  Time CreatedAt{};
  Time ExpiresAt{};
};

struct EnrollmentToken {
  std::string Digest;  // SHA-256 of the token text
  std::string UserID;
  Time CreatedAt{};
  Time ExpiresAt{};
};

struct Credential {
  std::string ID;  // credential ID bytes, 16 to 1,024
  std::string UserID;
  std::string Label;
  std::string Data;  // the verifier's credential record as JSON
  Time CreatedAt{};
  Time LastUsedAt{};  // unset until first use
};

}  // namespace vost::authsqlite
