#pragma once
// Owning handles for the OpenSSL objects the verifier passes around.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vost::authwebauthn::ossl {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SharedPkey = std::shared_ptr<EVP_PKEY>;
using SharedX509 = std::shared_ptr<X509>;

inline SharedPkey share(Pkey p) { return SharedPkey(p.release(), PkeyFree{}); }

// The first queued OpenSSL error as text, clearing the queue.
std::string last_error();

}  // namespace vost::authwebauthn::ossl
