#include "platform/ssh/known_hosts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/encoding.hpp"

namespace vost::sshclient {
namespace {

// A wire-form key blob: string type, then some key bytes.
std::string blob(std::string_view type, std::string_view body) {
  std::string out;
  auto n = static_cast<std::uint32_t>(type.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += type;
  out += body;
  return out;
}

std::string line(std::string_view hosts, std::string_view key_blob, std::string_view marker = "") {
  std::string_view type(key_blob.data() + 4, static_cast<std::size_t>(key_blob[3]));
  std::string out = marker.empty() ? "" : std::string(marker) + " ";
  return out + std::string(hosts) + " " + std::string(type) + " " + encoding::base64(key_blob) + " comment\n";
}

std::string hashed(std::string_view host, std::string_view salt) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(host.data()),
       host.size(), mac, &len);
  return "|1|" + encoding::base64(salt) + "|" + encoding::base64(std::string(reinterpret_cast<char*>(mac), len));
}

TEST(KnownHosts, Verdicts) {
  auto key = blob("ssh-ed25519", "key-one");
  auto other = blob("ssh-ed25519", "key-two");
  auto revoked = blob("ecdsa-sha2-nistp256", "bad");
  std::string file = "# comment\n\n" + line("[127.0.0.1]:2222", key) + line("example.org,!bad.example.org", key) +
                     line("*.wild.test", other) + line(hashed("[10.0.0.9]:22022", "saltsaltsaltsaltsalt"), key) +
                     line("*", revoked, "@revoked") + line("ca.test", other, "@cert-authority") +
                     "  \t[::1]:2222\tssh-ed25519\t" + encoding::base64(key) + "\r\n";
  auto known = KnownHosts::parse(file);
  ASSERT_TRUE(known) << known.error().message;

  using V = KnownHosts::Verdict;
  struct Case {
    const char* host;
    int port;
    std::string key;
    V want;
  } cases[] = {
      {"127.0.0.1", 2222, key, V::trusted},
      {"127.0.0.1", 2222, other, V::mismatch},
      {"127.0.0.1", 22, key, V::unknown},      // the port is part of the name
      {"127.0.0.1", 2223, key, V::unknown},
      {"example.org", 22, key, V::trusted},    // port 22 is written without brackets
      {"EXAMPLE.org", 22, key, V::trusted},
      {"bad.example.org", 22, key, V::unknown},
      {"a.wild.test", 22, other, V::trusted},
      {"wild.test", 22, other, V::unknown},
      {"10.0.0.9", 22022, key, V::trusted},    // hashed entry
      {"10.0.0.9", 22, key, V::unknown},
      {"127.0.0.1", 2222, revoked, V::revoked},
      {"ca.test", 22, other, V::unknown},      // certificate authorities are not host keys
      {"::1", 2222, key, V::trusted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(known->check(c.host, c.port, c.key), c.want) << c.host << ":" << c.port;
}

TEST(KnownHosts, MalformedLinesAreRefused) {
  auto key = blob("ssh-ed25519", "k");
  for (std::string bad : {
           std::string("host ssh-ed25519\n"),                                  // missing key
           "@unknown host ssh-ed25519 " + encoding::base64(key) + "\n",        // marker
           std::string("host ssh-ed25519 not*base64\n"),                                  // encoding
           "host ssh-rsa " + encoding::base64(key) + "\n",                     // type differs from blob
           "host ssh-ed25519 " + encoding::base64("\xff\xff\xff\xff") + "\n",  // blob length
       })
    EXPECT_FALSE(KnownHosts::parse(bad)) << bad;
  EXPECT_TRUE(KnownHosts::parse(""));
}

}  // namespace
}  // namespace vost::sshclient
