#pragma once
// A fresh temporary directory per test and a factory for account records.
#include <gtest/gtest.h>
#include <string>

#include "platform/crypto.hpp"
#include "support/temp_dir.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::testing {

// The error text of a failed result, or "ok", so an unexpected success fails cleanly.
template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

inline Time at(std::int64_t unix) { return from_unix_seconds(unix); }

inline auth::User make_user(const std::string& id, const std::string& name, Time now) {
  return auth::User{id, name, name + "@example.test", "Operator " + name, "active", now, now, false};
}

inline authsqlite::EnrollmentToken make_token(const std::string& secret, const std::string& user, Time now) {
  return {crypto::sha256_bytes(secret), user, now, now + std::chrono::minutes(15)};
}

inline auth::AuditEvent make_audit(const std::string& id, const std::string& resource, Time now,
                                   const std::string& action = "auth.passkey.bootstrap") {
  return auth::AuditEvent{id, "", action, "user", resource, "", "summary", now};
}

// Creates an active account through the bootstrap path.
inline void add_user(authsqlite::Store& s, const std::string& id, const std::string& name, Time now) {
  auto r = s.CreatePasskeyUser(make_user(id, name, now), make_token("token-" + id, id, now),
                               make_audit("audit-" + id, id, now));
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace vost::testing
