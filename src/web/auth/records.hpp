#pragma once
// Account records: the operator account, a browser session, the signed-in principal and
// the account audit event.
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace vost::auth {

struct User {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string DisplayName;
  std::string Status;  // "active", "suspended" or "disabled"
  Time CreatedAt{};
  Time UpdatedAt{};
  bool PasswordChangeRequired = false;
};

struct Session {
  std::string Digest;  // SHA-256 of the token text (32 bytes); the token is never stored
  std::string UserID;
  Time CreatedAt{};
  Time ExpiresAt{};  // fixed at issue
  Time LastSeenAt{};
};

struct Principal {
  auth::User User;
  std::vector<std::string> Roles;      // without empty names or duplicates, sorted
  std::set<std::string> Permissions;   // empty when there are none
};

struct AuditEvent {
  std::string ID;
  std::string ActorUserID;  // empty: no actor (stored as NULL)
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string RequestID;
  std::string Summary;
  Time CreatedAt{};
};

// A resolved live session with its account.
struct SessionPrincipal {
  auth::Principal Principal;
  auth::Session Session;
};

}  // namespace vost::auth
