#include "web/authwebauthn/roots.hpp"

namespace vost::authwebauthn::roots {

namespace {

std::vector<x509::Certificate> load(const char* pem) {
  auto certs = x509::from_pem(pem);
  // The data is compiled in and covered by tests; an unreadable copy trusts nothing.
  return certs ? std::move(*certs) : std::vector<x509::Certificate>{};
}

}  // namespace

const std::vector<x509::Certificate>& apple() {
  static const auto certs = load(apple_webauthn_root_pem);
  return certs;
}

const std::vector<x509::Certificate>& android() {
  static const auto certs = load(android_attestation_roots_pem);
  return certs;
}

}  // namespace vost::authwebauthn::roots
