#pragma once
// Errors are values: a fixed message naming its layer, plus a kind callers test.
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "platform/expected_compat.hpp"
#endif
#include <string>
#include <string_view>
#include <utility>

namespace vost {

enum class ErrorKind {
  other,
  not_found,   // a store or file lookup found nothing
  conflict,    // a uniqueness violation
  invalid,     // input failed validation
  cancelled,   // the caller's context ended
  timeout,     // a deadline passed
  unauthenticated,  // a credential, session or signature was refused
  forbidden,        // authenticated, but not allowed to do this
  stale,            // a conditional transition found another state ("stale", "rejected", "already consumed")
  unavailable,      // a dependency cannot serve now (host unreachable, pool exhausted, store down)
  too_large,        // input or output over its byte bound
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  bool is(ErrorKind k) const { return kind == k; }
  // "prefix: cause", keeping the cause's kind so callers can still test it.
  Error wrapped(std::string_view prefix) const {
    std::string m(prefix);
    m += ": ";
    m += message;
    return Error{std::move(m), kind};
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error{std::move(message), kind});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// Wraps a cause under a fixed prefix: "prefix: cause".
inline std::unexpected<Error> fail(std::string_view prefix, const Error& cause) {
  return std::unexpected(cause.wrapped(prefix));
}

}  // namespace vost
