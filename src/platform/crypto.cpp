/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256 and constant-time comparison, and returns digests as
 * fixed 32-byte arrays that to_string and to_hex turn into raw or hex strings. Sha256 hashes as a
 * stream: construction sets up an EVP context, update may be called any number of times, and
 * finish ends it. The context lives in a State owned through unique_ptr and is freed by State's
 * destructor.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/encoding.hpp"

namespace vost::crypto {

Digest sha256(std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string to_string(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }
std::string to_hex(const Digest& d) { return encoding::hex(to_string(d)); }
std::string sha256_bytes(std::string_view bytes) { return to_string(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d.data(), &len);
  return d;
}

std::string hmac_sha256_bytes(std::string_view key, std::string_view data) { return to_string(hmac_sha256(key, data)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty inputs return here, so CRYPTO_memcmp is never called with a zero length and possibly
  // null pointers.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// This is defined here and not in the header because unique_ptr<State> needs State complete where
// it is destroyed; the defaulted move assignment needs the same.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// A moved-from hasher has no State, so update and finish must not be called on it.
void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }
void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  return d;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

}  // namespace vost::crypto
