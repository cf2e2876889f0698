#include "platform/ssh/openssh_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace vost::sshclient {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
// OpenSSH wraps the armoured base64 at 70 columns.
constexpr std::size_t kColumns = 70;
// The cipher "none" pads the private section to whole blocks of 8.
constexpr std::size_t kBlock = 8;

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

// Reads one length-prefixed string from the front of in.
bool take_string(std::string_view& in, std::string_view& out) {
  if (in.size() < 4) return false;
  std::size_t n = (std::size_t(std::uint8_t(in[0])) << 24) | (std::size_t(std::uint8_t(in[1])) << 16) |
                  (std::size_t(std::uint8_t(in[2])) << 8) | std::size_t(std::uint8_t(in[3]));
  if (n > in.size() - 4) return false;
  out = in.substr(4, n);
  in.remove_prefix(4 + n);
  return true;
}

// A string that wipes its bytes when it goes: private key material passes through these.
struct Secret {
  std::string bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unexpected<Error> invalid_key(std::string_view what) {
  return fail("OpenSSH key: " + std::string(what), ErrorKind::invalid);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Result<Ed25519Key> Ed25519Key::FromSeed(std::string_view seed) {
  if (seed.size() != kKeySize) return invalid_key("an Ed25519 seed is 32 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!pkey) return fail("OpenSSH key: Ed25519 key unavailable");
  std::array<unsigned char, kKeySize> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kKeySize)
    return fail("OpenSSH key: Ed25519 public key unavailable");
  Ed25519Key key;
  key.seed_.assign(seed);
  key.public_.assign(reinterpret_cast<const char*>(pub.data()), pub.size());
  return key;
}

Result<Ed25519Key> Ed25519Key::Generate(const Random& random) {
  Secret seed;
  auto drawn = random_bytes(or_system(random), kKeySize);
  if (!drawn) return fail("OpenSSH key: secure randomness unavailable", drawn.error());
  seed.bytes = std::move(*drawn);
  return FromSeed(seed.bytes);
}

Ed25519Key::Ed25519Key(Ed25519Key&& other) noexcept : seed_(std::move(other.seed_)), public_(std::move(other.public_)) {
  other.wipe();
}

Ed25519Key& Ed25519Key::operator=(Ed25519Key&& other) noexcept {
  if (this != &other) {
    wipe();
    seed_ = std::move(other.seed_);
    public_ = std::move(other.public_);
    other.wipe();
  }
  return *this;
}

Ed25519Key::~Ed25519Key() { wipe(); }

void Ed25519Key::wipe() {
  if (!seed_.empty()) OPENSSL_cleanse(seed_.data(), seed_.size());
  seed_.clear();
}

std::string Ed25519Key::PublicBlob() const {
  std::string blob;
  put_string(blob, kEd25519);
  put_string(blob, public_);
  return blob;
}

std::string Ed25519Key::PublicLine(std::string_view comment) const {
  std::string line = AuthorizedKeyText(kEd25519, PublicBlob());
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

Result<std::string> Ed25519Key::PrivateKeyFile(std::string_view comment, const Random& random) const {
  if (comment.find_first_of("\r\n") != std::string_view::npos) return invalid_key("comment holds a line break");
  if (seed_.size() != kKeySize) return invalid_key("no private key");
  auto check = random_bytes(or_system(random), 4);
  if (!check) return fail("OpenSSH key: secure randomness unavailable", check.error());

  // The private section: the check integer twice (equal, so a reader knows it decrypted
  // correctly), the key with its 64-byte private part (seed, then public key), the comment,
  // and padding 1, 2, 3, ... to whole blocks.
  Secret section;
  section.bytes.reserve(160 + comment.size());
  section.bytes += *check;
  section.bytes += *check;
  put_string(section.bytes, kEd25519);
  put_string(section.bytes, public_);
  {
    Secret both;
    both.bytes = seed_ + public_;
    put_string(section.bytes, both.bytes);
  }
  put_string(section.bytes, comment);
  for (std::uint8_t pad = 1; section.bytes.size() % kBlock != 0; ++pad) section.bytes += static_cast<char>(pad);

  Secret whole;
  whole.bytes.reserve(64 + 51 + section.bytes.size());
  whole.bytes += kMagic;
  put_string(whole.bytes, "none");  // cipher
  put_string(whole.bytes, "none");  // key derivation
  put_string(whole.bytes, "");      // key derivation options
  put_u32(whole.bytes, 1);          // number of keys
  put_string(whole.bytes, PublicBlob());
  put_string(whole.bytes, section.bytes);

  Secret armoured;
  armoured.bytes = encoding::base64(whole.bytes);
  std::string out;
  out.reserve(kBegin.size() + armoured.bytes.size() + armoured.bytes.size() / kColumns + 1 + kEnd.size());
  out += kBegin;
  for (std::size_t i = 0; i < armoured.bytes.size(); i += kColumns) {
    out.append(armoured.bytes, i, kColumns);
    out += '\n';
  }
  out += kEnd;
  return out;
}

Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.find_first_of("\r\n") != std::string_view::npos) return invalid_key("not a single line");
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);

  auto field = [&line]() {
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    std::string_view f = line.substr(0, end);
    line.remove_prefix(end);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    return f;
  };
  PublicKey key;
  key.Type = field();
  std::string_view encoded = field();
  key.Comment = line;
  if (key.Type.empty() || encoded.empty()) return invalid_key("an authorized key needs a type and a key");
  auto blob = encoding::decode_base64(encoded);
  if (!blob) return invalid_key("key is not canonical base64");
  std::string_view rest = *blob, type;
  if (!take_string(rest, type) || type != key.Type) return invalid_key("key does not match its type");
  key.Blob = std::move(*blob);
  return key;
}

Result<std::string> Ed25519FromBlob(std::string_view blob) {
  std::string_view type, key;
  if (!take_string(blob, type) || type != kEd25519 || !take_string(blob, key) || key.size() != kKeySize || !blob.empty())
    return invalid_key("not an Ed25519 public key");
  return std::string(key);
}

std::string AuthorizedKeyText(std::string_view type, std::string_view blob) {
  std::string out(type);
  out += ' ';
  out += encoding::base64(blob);
  return out;
}

std::string KnownHostPattern(std::string_view host, int port) {
  std::string name = text::lower(host);
  if (port == 22) return name;
  return "[" + name + "]:" + std::to_string(port);
}

}  // namespace vost::sshclient
