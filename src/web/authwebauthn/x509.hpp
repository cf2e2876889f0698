#pragma once
// X.509 certificates of attestation statements: parsing, extension lookup and chain checks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "web/authwebauthn/openssl.hpp"

namespace vost::authwebauthn::x509 {

class Certificate {
 public:
  static Result<Certificate> from_der(std::string_view der);
  X509* get() const { return cert_.get(); }
  // Owned by the certificate; null when OpenSSL cannot read the key.
  EVP_PKEY* public_key() const;
  // 1, 2 or 3.
  int version() const;

 private:
  ossl::SharedX509 cert_;
};

// Every certificate of a PEM bundle.
Result<std::vector<Certificate>> from_pem(std::string_view pem);

struct Extension {
  std::string value;  // content of the extension's OCTET STRING
  bool critical = false;
};
// The extension with the dotted OID, if present.
std::optional<Extension> extension(const Certificate& cert, std::string_view oid);

// Basic constraints present and marking a CA.
bool is_ca(const Certificate& cert);

// Values of the subject's attributes with the dotted OID, in order.
std::vector<std::string> subject_values(const Certificate& cert, std::string_view oid);
bool subject_empty(const Certificate& cert);

// Builds a path from chain[0] through the other members of chain to one of roots and verifies it
// at the given time. A certificate whose validity has ended counts as valid: vendor attestation
// certificates outlive their stated expiry on devices.
Status verify_chain(const std::vector<Certificate>& chain, const std::vector<Certificate>& roots, Time at);

}  // namespace vost::authwebauthn::x509
