/*
 * Wraps OpenSSL's X509 API for attestation certificates: strict DER parsing, PEM bundles rebuilt
 * through the same DER path, lookups of extensions and subject attributes by dotted OID, and chain
 * verification at a time the caller chooses. The deleters below free each temporary OpenSSL object
 * on every return path. Calls that can leave entries on OpenSSL's thread-local error queue clear
 * it, so a later, unrelated OpenSSL check does not see a stale error.
 */
#include "web/authwebauthn/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace vost::authwebauthn::x509 {

namespace {

struct ObjFree {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
struct BcFree {
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};

// With no_name set to 1, OBJ_txt2obj accepts only the numeric dotted form and never a short or
// long name. The result is null when the text does not parse.
std::unique_ptr<ASN1_OBJECT, ObjFree> object(std::string_view oid) {
  return std::unique_ptr<ASN1_OBJECT, ObjFree>(OBJ_txt2obj(std::string(oid).c_str(), 1));
}

// OpenSSL calls this verify callback for each check result. Only "certificate has expired" is
// turned into success, so signatures, trust and other validity errors such as not-yet-valid still
// decide the outcome.
int ignore_expiry(int ok, X509_STORE_CTX* ctx) {
  if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_HAS_EXPIRED) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return ok;
}

}  // namespace

Result<Certificate> Certificate::from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past the bytes it consumed, and the trailing-data check below relies on
  // that.
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) {
    ERR_clear_error();
    return fail("x509: malformed certificate", ErrorKind::invalid);
  }
  Certificate c;
  // The certificate is owned before the trailing check, so the early return still frees it.
  c.cert_ = ossl::SharedX509(raw, ossl::X509Free{});
  // Rejects extra bytes: a 300-byte certificate followed by 2 more bytes leaves p 2 short of the
  // end, so parsing fails.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return fail("x509: trailing data after certificate", ErrorKind::invalid);
  return c;
}

EVP_PKEY* Certificate::public_key() const {
  // get0 returns a borrowed pointer that is not freed here.
  EVP_PKEY* k = X509_get0_pubkey(cert_.get());
  if (!k) ERR_clear_error();
  return k;
}

// X509_get_version is zero-based, so a v3 certificate stores 2 and this returns 3.
int Certificate::version() const { return static_cast<int>(X509_get_version(cert_.get())) + 1; }

Result<std::vector<Certificate>> from_pem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("x509: out of memory");
  std::vector<Certificate> out;
  while (true) {
    // A read that finds no further certificate returns null and ends the loop; the error it leaves
    // is cleared after the loop.
    X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!raw) break;
    // Each certificate is re-encoded to DER and rebuilt through from_der, so PEM and DER inputs
    // produce Certificates built the same way. The DER buffer is allocated by OpenSSL and freed
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(raw, &der);
    X509_free(raw);
    if (len <= 0) return fail("x509: malformed certificate", ErrorKind::invalid);
    auto c = Certificate::from_der(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  ERR_clear_error();
  // A bundle with no readable certificate is an error; the result is never an empty list.
  if (out.empty()) return fail("x509: no certificate in PEM data", ErrorKind::invalid);
  return out;
}

std::optional<Extension> extension(const Certificate& cert, std::string_view oid) {
  auto obj = object(oid);
  if (!obj) return std::nullopt;
  // A lastpos of -1 searches from the start, so only the first matching extension is returned.
  int idx = X509_get_ext_by_OBJ(cert.get(), obj.get(), -1);
  if (idx < 0) return std::nullopt;
  X509_EXTENSION* ext = X509_get_ext(cert.get(), idx);
  if (!ext) return std::nullopt;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  Extension out;
  // The bytes are the extension's content, still DER-encoded.
  out.value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), static_cast<std::size_t>(ASN1_STRING_length(data)));
  out.critical = X509_EXTENSION_get_critical(ext) == 1;
  return out;
}

bool is_ca(const Certificate& cert) {
  int crit = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, BcFree> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, &crit, nullptr)));
  ERR_clear_error();
  return bc && bc->ca;
}

std::vector<std::string> subject_values(const Certificate& cert, std::string_view oid) {
  std::vector<std::string> out;
  auto obj = object(oid);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!obj || !name) return out;
  // Passing the last index found resumes the search after it, so repeated attributes come back in
  // their order in the name.
  for (int i = X509_NAME_get_index_by_OBJ(name, obj.get(), -1); i >= 0; i = X509_NAME_get_index_by_OBJ(name, obj.get(), i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // These are the raw bytes of whatever ASN.1 string type the attribute uses; they are not
    // converted to UTF-8.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

bool subject_empty(const Certificate& cert) {
  X509_NAME* name = X509_get_subject_name(cert.get());
  return !name || X509_NAME_entry_count(name) == 0;
}

Status verify_chain(const std::vector<Certificate>& chain, const std::vector<Certificate>& roots, Time at) {
  if (chain.empty()) return fail("x509: empty chain", ErrorKind::invalid);
  if (roots.empty()) return fail("x509: no trusted roots", ErrorKind::invalid);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return fail("x509: out of memory");
  for (const auto& r : roots)
    if (X509_STORE_add_cert(store.get(), r.get()) != 1) ERR_clear_error();
  // chain[0] is the leaf, and the rest are offered as untrusted intermediates. The stack only
  // borrows the certificates, which chain keeps alive for the call.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return fail("x509: verification setup failed");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity is checked at the given time instead of the current clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(unix_seconds(at)));
  X509_STORE_CTX_set_verify_cb(ctx.get(), ignore_expiry);
  int ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    // The message carries OpenSSL's text for the failing check.
    return fail(std::string("x509: chain does not verify: ") + X509_verify_cert_error_string(err), ErrorKind::invalid);
  }
  return {};
}

}  // namespace vost::authwebauthn::x509
