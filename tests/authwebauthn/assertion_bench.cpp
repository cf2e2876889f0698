// Assertions verified per second (parsing the browser's JSON, the stored COSE key and every check)
// against raw OpenSSL P-256 verifications per second, measured in one run:
//   bench_authwebauthn [iterations]
// The goal is a ratio of at least 0.5: parsing must not dominate.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/crypto.hpp"
#include "web/authwebauthn/testing/soft_authenticator.hpp"
#include "web/authwebauthn/verifier.hpp"

namespace {

using namespace vost;
using namespace vost::authwebauthn;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_authwebauthn: %s\n", what);
  std::exit(1);
}

double per_second(int n, Steady::time_point start) { return n / std::chrono::duration<double>(Steady::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (n <= 0) die("iterations must be positive");
  auto verifier = Verifier::New(Config{.rp_id = "example.org", .rp_origins = {"https://example.org"}});
  auto a = testing::SoftAuthenticator::create("example.org", "https://example.org");
  if (!verifier || !a) die("setup failed");
  BasicUser user;
  user.id = "user";
  Credential cred;
  cred.id = a->credential_id;
  cred.public_key = a->cose_public_key();
  user.credentials = {cred};
  auto begin = verifier->BeginMediatedLogin(user);
  if (!begin) die("begin failed");
  auto parts = a->assertion_parts(begin->session.challenge, "user");
  if (!parts) die("assertion failed");
  std::string body = a->assertion_json(*parts);

  auto start = Steady::now();
  for (int i = 0; i < n; ++i) {
    auto parsed = ParseCredentialRequestResponseBytes(body);
    if (!parsed) die("parse failed");
    auto ok = verifier->ValidateLogin(user, *parsed, begin->session);
    if (!ok) die("verification failed");
  }
  double assertions = per_second(n, start);

  // The same signature over the same bytes, with a key object made once.
  auto key = cose::parse_public_key(cred.public_key);
  if (!key) die("key failed");
  std::string data = parts->authenticator_data + crypto::sha256_bytes(parts->client_data_json);
  start = Steady::now();
  for (int i = 0; i < n; ++i) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    int r = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->key.get());
    r = r == 1 ? EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(parts->signature.data()), parts->signature.size(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size())
               : r;
    EVP_MD_CTX_free(md);
    if (r != 1) die("raw verification failed");
  }
  double raw = per_second(n, start);
  std::printf("{\"assertions_per_second\":%.0f,\"raw_p256_verifications_per_second\":%.0f,\"ratio\":%.3f}\n", assertions, raw,
              assertions / raw);
  return 0;
}
