#pragma once
// Trust anchors for the attestation formats whose chains end at a vendor root.
#include <vector>

#include "web/authwebauthn/x509.hpp"

namespace vost::authwebauthn::roots {

extern const char* const apple_webauthn_root_pem;
extern const char* const android_attestation_roots_pem;

// Parsed once; the data is compiled in.
const std::vector<x509::Certificate>& apple();
const std::vector<x509::Certificate>& android();

}  // namespace vost::authwebauthn::roots
