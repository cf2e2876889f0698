#pragma once
// OpenSSH key forms the console writes itself: Ed25519 key pairs in the "openssh-key-v1"
// private-key format with a comment (libssh cannot set one), authorized-keys lines, and the
// host field of a known-hosts line.
//
//   auto key = Ed25519Key::Generate();
//   auto pem = key->PrivateKeyFile("vost-console:web-1:deploy");   // loads in ssh-keygen -y
//   std::string line = key->PublicLine("vost-console:web-1:deploy");
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::sshclient {

inline constexpr std::string_view kEd25519 = "ssh-ed25519";

// An Ed25519 key pair. The seed is wiped from memory when the record goes.
class Ed25519Key {
 public:
  // A key from a 32-byte seed drawn from random (the system's secure source when unset).
  static Result<Ed25519Key> Generate(const Random& random = {});
  // The key of a 32-byte seed.
  static Result<Ed25519Key> FromSeed(std::string_view seed);

  Ed25519Key(Ed25519Key&& other) noexcept;
  Ed25519Key& operator=(Ed25519Key&& other) noexcept;
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  ~Ed25519Key();

  const std::string& PublicKey() const { return public_; }  // 32 bytes
  // The public key in SSH wire form: string "ssh-ed25519", string key.
  std::string PublicBlob() const;
  // "ssh-ed25519 BASE64", then a space and the comment when there is one.
  std::string PublicLine(std::string_view comment) const;
  // The unencrypted "openssh-key-v1" private key, PEM-armoured, carrying the comment. Its
  // check integer is drawn from random. A comment with a line break is refused.
  Result<std::string> PrivateKeyFile(std::string_view comment, const Random& random = {}) const;

 private:
  Ed25519Key() = default;
  void wipe();
  std::string seed_;
  std::string public_;
};

// A public key as an authorized-keys line names it.
struct PublicKey {
  std::string Type;     // as the line names it, equal to the type inside the blob
  std::string Blob;     // SSH wire form
  std::string Comment;  // the rest of the line, trimmed; may be empty
};

// Exactly one authorized-keys line without options, "type base64 [comment]", optionally
// ended by one line feed. The base64 must be canonical and the blob must start with the
// named type. Failures are ErrorKind::invalid.
Result<PublicKey> ParseAuthorizedKey(std::string_view line);
// The 32 key bytes of an "ssh-ed25519" blob with nothing after them.
Result<std::string> Ed25519FromBlob(std::string_view blob);
// "type base64" without a comment: the canonical text of a key.
std::string AuthorizedKeyText(std::string_view type, std::string_view blob);

// The host field OpenSSH writes for an address and port: the address alone on port 22,
// otherwise "[address]:port" (IPv6 addresses included); host names in lower case.
std::string KnownHostPattern(std::string_view host, int port);

}  // namespace vost::sshclient
