#pragma once
// Shape rules of account records, shared by the service and the account store.
#include <string>
#include <string_view>

#include "web/auth/records.hpp"

namespace vost::auth {

// 8 to 128 characters from A-Z, a-z, 0-9, "-" and "_" (user, audit and actor IDs).
bool IsIdentifier(std::string_view id);
// Valid UTF-8 without NUL, carriage return or line feed, of min to max bytes.
bool IsText(std::string_view text, std::size_t min, std::size_t max);
bool IsUTF8(std::string_view text);
// 1 to 128 characters from a-z, 0-9, ".", "-", "_" (audit actions and resource types).
bool IsAuditWord(std::string_view word);
bool ValidAuditEvent(const AuditEvent& e);
// True when the time has been set.
inline bool IsSet(Time t) { return t != Time{}; }
// A 32-byte digest that is not all zero bytes.
bool IsSecretDigest(std::string_view digest);

}  // namespace vost::auth
