#pragma once
// The principal a request carries once the session layer has resolved its cookie.
// The HTTP layer keeps one of these per request; handlers read it back.
#include <optional>
#include <utility>

#include "web/auth/records.hpp"

namespace vost::auth {

class RequestPrincipal {
 public:
  void Attach(Principal p) { principal_ = std::move(p); }
  void Clear() { principal_.reset(); }
  const std::optional<Principal>& Get() const { return principal_; }

 private:
  std::optional<Principal> principal_;
};

// The attached principal and whether there is one.
inline std::pair<const Principal*, bool> PrincipalFromContext(const RequestPrincipal& ctx) {
  const auto& p = ctx.Get();
  return {p ? &*p : nullptr, p.has_value()};
}

}  // namespace vost::auth
