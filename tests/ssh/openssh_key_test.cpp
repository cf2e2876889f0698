// Keys written in OpenSSH's own formats, checked against OpenSSH's ssh-keygen.
#include "platform/ssh/openssh_key.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/ssh/known_hosts.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vost::sshclient {
namespace {

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

Ed25519Key vector_key() { return Ed25519Key::FromSeed(encoding::decode_hex(kSeedHex).value()).value(); }

std::string fingerprint(const std::string& blob) {
  std::string b64 = encoding::base64(crypto::sha256_bytes(blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

bool have_ssh_keygen() { return ::access("/usr/bin/ssh-keygen", X_OK) == 0; }

std::uint32_t u32(std::string_view& in) {
  std::uint32_t v = (std::uint32_t(std::uint8_t(in[0])) << 24) | (std::uint32_t(std::uint8_t(in[1])) << 16) |
                    (std::uint32_t(std::uint8_t(in[2])) << 8) | std::uint32_t(std::uint8_t(in[3]));
  in.remove_prefix(4);
  return v;
}
std::string_view str(std::string_view& in) {
  std::uint32_t n = u32(in);
  std::string_view s = in.substr(0, n);
  in.remove_prefix(n);
  return s;
}

TEST(OpenSSHKey, DerivesThePublicKeyOfTheSeed) {
  auto key = vector_key();
  EXPECT_EQ(encoding::hex(key.PublicKey()), kPublicHex);
  EXPECT_EQ(key.PublicLine("c"), "ssh-ed25519 " + encoding::base64(key.PublicBlob()) + " c");
  EXPECT_EQ(key.PublicLine(""), "ssh-ed25519 " + encoding::base64(key.PublicBlob()));
  EXPECT_FALSE(Ed25519Key::FromSeed("short"));

  // Generation draws the seed from the given source.
  Random fixed = [](std::span<std::uint8_t> out) -> Status {
    auto seed = encoding::decode_hex(kSeedHex).value();
    std::memcpy(out.data(), seed.data(), out.size());
    return {};
  };
  EXPECT_EQ(encoding::hex(Ed25519Key::Generate(fixed).value().PublicKey()), kPublicHex);
  EXPECT_NE(Ed25519Key::Generate().value().PublicKey(), Ed25519Key::Generate().value().PublicKey());
}

// The private section, decoded: matching check integers, the key, the comment, and padding
// 1, 2, 3 ... up to a whole block, for every padding length.
TEST(OpenSSHKey, PrivateKeyFileLayout) {
  auto key = vector_key();
  for (std::size_t n = 0; n < 8; ++n) {
    std::string comment(n, 'c');
    std::string pem = key.PrivateKeyFile(comment).value();
    ASSERT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    ASSERT_TRUE(pem.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    std::string body = pem.substr(36, pem.size() - 36 - 34);
    std::string joined;
    for (std::size_t i = 0; i < body.size();) {
      auto nl = body.find('\n', i);
      ASSERT_NE(nl, std::string::npos);
      std::size_t width = nl - i;
      EXPECT_TRUE(width == 70 || nl + 1 == body.size()) << "line of " << width << " columns";
      joined += body.substr(i, width);
      i = nl + 1;
    }
    std::string whole = encoding::decode_base64(joined).value();
    std::string_view in = whole;
    ASSERT_EQ(in.substr(0, 15), std::string_view("openssh-key-v1\0", 15));
    in.remove_prefix(15);
    EXPECT_EQ(str(in), "none");
    EXPECT_EQ(str(in), "none");
    EXPECT_EQ(str(in), "");
    EXPECT_EQ(u32(in), 1u);
    EXPECT_EQ(str(in), key.PublicBlob());
    std::string_view section = str(in);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(section.size() % 8, 0u);
    EXPECT_EQ(u32(section), u32(section));
    EXPECT_EQ(str(section), "ssh-ed25519");
    EXPECT_EQ(str(section), key.PublicKey());
    EXPECT_EQ(encoding::hex(str(section)), std::string(kSeedHex) + std::string(kPublicHex));
    EXPECT_EQ(str(section), comment);
    for (std::size_t i = 0; i < section.size(); ++i) EXPECT_EQ(std::uint8_t(section[i]), i + 1) << "padding";
  }
  EXPECT_FALSE(key.PrivateKeyFile("two\nlines"));
}

// ssh-keygen loads the private key, derives the same public line with its comment, and
// prints the fingerprint of the blob.
TEST(OpenSSHKey, SshKeygenAcceptsTheFiles) {
  if (!have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen is missing (package openssh-client)";
  testing::TempDir dir;
  for (const std::string comment : {"vost-console:web-1:deploy", "vost-console:db-22:observe1"}) {
    auto key = Ed25519Key::Generate().value();
    std::string path = dir.file(comment.substr(comment.rfind(':') + 1));
    ASSERT_TRUE(files::write_exclusive(path, key.PrivateKeyFile(comment).value(), 0600));
    auto derived = testing::run("/usr/bin/ssh-keygen", {"-y", "-f", path});
    ASSERT_EQ(derived.status, 0) << derived.err;
    EXPECT_EQ(derived.out, key.PublicLine(comment) + "\n");
    auto listed = testing::run("/usr/bin/ssh-keygen", {"-l", "-f", path});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "256 " + fingerprint(key.PublicBlob()) + " " + comment + " (ED25519)\n");
  }
}

TEST(OpenSSHKey, ParseAuthorizedKey) {
  auto key = vector_key();
  const std::string b64 = encoding::base64(key.PublicBlob());
  std::string rsa;
  for (std::string_view part : {std::string_view("\0\0\0\7ssh-rsa", 11), std::string_view("\0\0\0\1\3\0\0\0\1\1", 10)})
    rsa += part;
  const std::string ed = "ssh-ed25519 " + b64, rsa_text = "ssh-rsa " + encoding::base64(rsa);
  struct Case {
    std::string line;
    std::string canonical;  // empty: refused
    std::string comment;
  } cases[] = {
      {ed, ed, ""},
      {ed + "\n", ed, ""},
      {"  ssh-ed25519\t" + b64 + "  root@host one  ", ed, "root@host one"},
      {rsa_text + " r", rsa_text, "r"},
      {"no-pty " + ed, "", ""},
      {"from=\"10.0.0.1\" " + ed, "", ""},
      {"ssh-rsa " + b64, "", ""},  // the blob names another type
      {"ssh-ed25519 " + b64.substr(0, b64.size() - 1), "", ""},
      {ed + "\n" + ed, "", ""},
      {ed + "\r\n", "", ""},
      {"ssh-ed25519", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseAuthorizedKey(c.line);
    ASSERT_EQ(parsed.has_value(), !c.canonical.empty()) << c.line;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().is(ErrorKind::invalid));
      continue;
    }
    EXPECT_EQ(AuthorizedKeyText(parsed->Type, parsed->Blob), c.canonical);
    EXPECT_EQ(parsed->Comment, c.comment);
  }
  EXPECT_EQ(Ed25519FromBlob(key.PublicBlob()).value(), key.PublicKey());
  EXPECT_FALSE(Ed25519FromBlob(rsa));
  EXPECT_FALSE(Ed25519FromBlob(key.PublicBlob() + "x"));
  EXPECT_FALSE(Ed25519FromBlob(key.PublicBlob().substr(0, 50)));
}

// The pattern is the host name the known-hosts check looks up, so a pinned line is found.
TEST(OpenSSHKey, KnownHostPatternFollowsOpenSSH) {
  struct Case {
    std::string host;
    int port;
    std::string pattern;
  } cases[] = {
      {"10.0.0.1", 22, "10.0.0.1"},
      {"10.0.0.1", 2222, "[10.0.0.1]:2222"},
      {"2001:db8::1", 22, "2001:db8::1"},
      {"2001:db8::1", 2222, "[2001:db8::1]:2222"},
      {"Web-1.Example.COM", 22, "web-1.example.com"},
  };
  auto key = vector_key();
  for (const auto& c : cases) {
    EXPECT_EQ(KnownHostPattern(c.host, c.port), c.pattern);
    auto known = KnownHosts::parse(c.pattern + " " + key.PublicLine("") + "\n").value();
    EXPECT_EQ(known.check(c.host, c.port, key.PublicBlob()), KnownHosts::Verdict::trusted) << c.pattern;
  }
}

}  // namespace
}  // namespace vost::sshclient
