/*
 * Creates, stores and loads libssh keys, and matches a presented public key against an
 * authorized-keys file. generate and load_private return keys owned by Key. write_key_pair exports
 * a key's private half and its public line into two newly created files. authorized re-imports
 * each line of a user's file and compares public halves. Buffers that held private key text are
 * wiped with OPENSSL_cleanse once they are no longer needed.
 */
#include "keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/files.hpp"

namespace vost::sshsim {

namespace {

// Frees strings that libssh allocated, so exported base64 text goes back through the library's own
// routine.
struct CharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};
using LibChars = std::unique_ptr<char, CharFree>;

// Strips spaces and tabs at both ends and a carriage return at the end, so lines of files with
// CRLF endings still parse.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<Key> generate(const std::string& type) {
  ssh_key raw = nullptr;
  int rc = SSH_ERROR;
  // Each accepted name maps to a libssh key type. An unknown name fails as invalid before any key
  // is made, and only a successful generation is wrapped in Key.
  if (type == "ed25519") rc = ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw);
  else if (type == "ecdsa") rc = ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 256, &raw);
  else if (type == "rsa") rc = ssh_pki_generate(SSH_KEYTYPE_RSA, 2048, &raw);
  else return fail("key type must be ed25519, ecdsa or rsa", ErrorKind::invalid);
  if (rc != SSH_OK) return fail("cannot generate a " + type + " key");
  return Key(raw);
}

Result<std::string> public_line(const ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return fail("cannot encode the public key");
  // Taking ownership right away means every return below frees the base64 text.
  LibChars owned(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  if (!type) return fail("unknown key type");
  return std::string(type) + " " + b64;
}

Status write_key_pair(const ssh_key key, const std::string& path, const std::string& comment) {
  char* pem = nullptr;
  // The null passphrase and callbacks export the private key unencrypted.
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &pem) != SSH_OK)
    return fail("cannot encode the private key");
  LibChars owned(pem);
  std::string_view text(pem);
  auto written = files::write_exclusive(path, text, 0600);
  // The PEM text is wiped whether or not the write succeeded, before the early return.
  OPENSSL_cleanse(pem, text.size());
  // If the private file cannot be created, no .pub file is attempted. If the .pub write fails, the
  // private file stays behind.
  if (!written) return written;
  auto line = public_line(key);
  if (!line) return fail(line.error());
  return files::write_exclusive(path + ".pub", *line + (comment.empty() ? "" : " " + comment) + "\n", 0644);
}

Result<Key> load_private(const std::string& path, const std::string& create_type) {
  // A key is generated only when the file is truly absent (ENOENT). Any other access failure, such
  // as a permission error, falls through to the read below and is reported there.
  if (!create_type.empty() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    auto key = generate(create_type);
    if (!key) return fail(key.error());
    if (auto s = write_key_pair(key->get(), path, "vost-ssh-sim host key"); !s) return fail("write host key", s.error());
  }
  auto bytes = files::read_bounded(path, 64 * 1024);
  if (!bytes) return fail("read key", bytes.error());
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(bytes->c_str(), nullptr, nullptr, nullptr, &raw);
  // The key text is wiped straight after import, before the result is checked.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (rc != SSH_OK) return fail("key " + path + " is not an unencrypted private key");
  return Key(raw);
}

bool authorized(const std::string& file, const ssh_key key) {
  auto bytes = files::read_bounded(file, 1 << 20);
  // Any read failure, including a missing file, grants nothing.
  if (!bytes) return false;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line = trim(rest.substr(0, end));
    // Consumes the line and its newline. A last line without a newline empties rest and ends the
    // loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string type = line.substr(0, space);
    std::string b64 = trim(std::string_view(line).substr(space + 1));
    // Only the first word after the type counts, so any trailing comment is cut off.
    b64 = b64.substr(0, b64.find(' '));
    ssh_key raw = nullptr;
    // A line that libssh cannot import under its stated type is skipped, and the search goes on.
    if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &raw) != SSH_OK) continue;
    Key candidate(raw);
    // Only public halves are compared, and the first matching line grants access.
    if (ssh_key_cmp(candidate.get(), key, SSH_KEY_CMP_PUBLIC) == 0) return true;
  }
  return false;
}

}  // namespace vost::sshsim
