/*
 * Runs fixed command words on a managed host through an SSH runner and accepts a reply only if it
 * is non-empty JSON within a byte bound. Observe and Configuration read through the host's observe
 * endpoint under ReadTimeout. StageConfiguration, Rollback and Activate act through the deploy
 * endpoint under the caller's deadline. Input goes to the remote command through a Reader: a
 * framed document, or a framed receive header followed by the artifact's bytes.
 */
#include "host/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/receive.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace vost::host {

namespace {

constexpr std::size_t max_reply_bytes = 1024 * 1024;
constexpr std::size_t max_document_bytes = 1024 * 1024;

// Serves the held string from offset_ onward; n is clamped to what is left, so with 10 bytes and
// offset_ 8 a request for 4096 yields 2, and every later call yields 0.
class StringReader final : public sshclient::Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size() - offset_);
    data_.copy(dst, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// The framed header, then exactly size bytes of the open artifact.
class ArtifactReader final : public sshclient::Reader {
 public:
  ArtifactReader(std::string framed, int fd, std::uint64_t size) : head_(std::move(framed)), fd_(fd), left_(size) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    // The header is served first; once it yields 0 the reads move on to the file.
    if (auto h = head_.read(dst, n); *h > 0) return h;
    if (left_ == 0) return 0;
    // Retries only on EINTR. Each read is capped by left_, so no byte past the recorded size is
    // sent. End of file before left_ reaches 0 is a failure, so the stream is exactly header plus
    // size bytes or an error.
    for (;;) {
      ssize_t got = ::read(fd_, dst, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(files::errno_error("read", "artifact", errno));
      if (got == 0) return fail("artifact ended before its recorded size");
      left_ -= static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }

 private:
  StringReader head_;
  int fd_;
  std::uint64_t left_;
};

// Empty input and input over max are refused before any parsing.
bool valid_json(std::string_view bytes, std::size_t max) {
  return !bytes.empty() && bytes.size() <= max && json::parse(bytes).has_value();
}

// Runner failures pass through unchanged; role only names the remote side when its output is not
// bounded JSON.
Result<std::string> run_json(sshclient::SSHRunner& runner, std::stop_token stop, sshclient::Deadline deadline,
                             const sshclient::Endpoint& endpoint, std::vector<std::string> words,
                             sshclient::Reader* input, std::string_view role) {
  auto out = runner.Run(std::move(stop), deadline, endpoint, words, input);
  if (!out) return out;
  if (!valid_json(*out, max_reply_bytes)) return fail(std::string(role) + " returned invalid JSON");
  return out;
}

Status check_target(std::string_view target_id) {
  if (!inventory::IsIdentifier(target_id)) return fail("target ID is invalid", ErrorKind::invalid);
  return {};
}

}  // namespace

sshclient::Endpoint EndpointOf(const inventory::SSH& ssh) {
  return sshclient::Endpoint{ssh.target, ssh.port, ssh.known_hosts, ssh.identity};
}

// Uses the configured Runner when set, otherwise one function-local native runner shared by every
// Client.
sshclient::SSHRunner& Client::runner() const {
  static sshclient::NativeSSHRunner native;
  return Runner ? *Runner : native;
}

Result<Snapshot> Client::Observe(std::stop_token stop, const inventory::Host& host, std::string_view target_id) const {
  if (auto s = check_target(target_id); !s) return fail(s.error());
  auto endpoint = EndpointOf(host.observe);
  if (auto a = sshclient::check_endpoint(endpoint); !a) return fail(a.error());
  auto out = run_json(runner(), std::move(stop), sshclient::deadline_in(ReadTimeout), endpoint,
                      {"vost-observe-v1", "reconcile-target", std::string(target_id)}, nullptr, "observer");
  if (!out) return fail(out.error());
  return DecodeSnapshot(*out);
}

Result<ConfigurationSnapshot> Client::Configuration(std::stop_token stop, const inventory::Host& host,
                                                    std::string_view target_id) const {
  if (auto s = check_target(target_id); !s) return fail(s.error());
  auto endpoint = EndpointOf(host.observe);
  if (auto a = sshclient::check_endpoint(endpoint); !a) return fail(a.error());
  auto out = run_json(runner(), std::move(stop), sshclient::deadline_in(ReadTimeout), endpoint,
                      {"vost-observe-v1", "configuration", std::string(target_id)}, nullptr, "observer");
  if (!out) return fail(out.error());
  // Beyond decoding, the reply must name the requested target, carry a 64-character digest, and
  // hold a Spec that is itself bounded JSON; any miss gives one fixed invalid error.
  auto c = DecodeConfiguration(*out);
  if (!c || c->TargetID != target_id || c->Digest.size() != 64 || !valid_json(c->Spec, max_reply_bytes))
    return fail("host returned invalid configuration state", ErrorKind::invalid);
  return c;
}

Result<std::string> Client::StageConfiguration(std::stop_token stop, sshclient::Deadline deadline,
                                               const inventory::Host& host, std::string_view target_id,
                                               std::string_view document) const {
  // The target and document are checked before the endpoint, so a bad revision is refused without
  // touching the host.
  if (!inventory::IsIdentifier(target_id) || !valid_json(document, max_document_bytes))
    return fail("configuration revision is invalid", ErrorKind::invalid);
  auto endpoint = EndpointOf(host.deploy);
  if (auto a = sshclient::check_endpoint(endpoint); !a) return fail(a.error());
  StringReader input(Frame(document));
  return run_json(runner(), std::move(stop), deadline, endpoint, {"vost-config-v1", "stage", std::string(target_id)},
                  &input, "configuration controller");
}

Result<std::string> Client::Rollback(std::stop_token stop, sshclient::Deadline deadline, const inventory::Host& host,
                                     std::string_view target_id) const {
  if (auto s = check_target(target_id); !s) return fail(s.error());
  auto endpoint = EndpointOf(host.deploy);
  if (auto a = sshclient::check_endpoint(endpoint); !a) return fail(a.error());
  return run_json(runner(), std::move(stop), deadline, endpoint,
                  {"vost-control-v1", "rollback-target", std::string(target_id)}, nullptr, "controller");
}

Result<std::string> Client::Activate(std::stop_token stop, sshclient::Deadline deadline, const inventory::Host& host,
                                     std::string_view target_id, std::string_view service,
                                     const std::string& artifact_path, std::string_view artifact_digest,
                                     std::string_view configuration_digest, bool forward_only) const {
  // An empty path becomes "." so that the same check refuses it along with any path whose base is
  // ".".
  std::string name = artifact_path.empty() ? "." : files::base(artifact_path);
  if (name == ".") return fail("candidate artifact is invalid", ErrorKind::invalid);
  if (!inventory::IsIdentifier(target_id) || !inventory::IsIdentifier(service) ||
      !encoding::is_digest(artifact_digest) || !encoding::is_digest(configuration_digest))
    return fail("candidate identity is invalid", ErrorKind::invalid);
  auto endpoint = EndpointOf(host.deploy);
  if (auto a = sshclient::check_endpoint(endpoint); !a) return fail(a.error());
  if (!files::is_clean_absolute_text(artifact_path))
    return fail("artifact path must be clean and absolute", ErrorKind::invalid);
  if (!inventory::IsName(name)) return fail("artifact name is invalid", ErrorKind::invalid);

  // The path is examined, then opened with O_NOFOLLOW, then examined again through the descriptor.
  // A device or inode mismatch means the file was replaced in between and is refused as a
  // conflict, so the bytes hashed and sent are those of the checked file.
  auto seen = files::examine(artifact_path);
  if (!seen || !seen->regular || seen->symlink || seen->size < 1 ||
      seen->size > static_cast<std::uint64_t>(max_artifact_bytes))
    return fail("artifact must be a bounded regular non-symlink file", ErrorKind::invalid);
  files::Fd fd(::open(artifact_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(files::errno_error("open", artifact_path, errno));
  auto opened = files::examine_fd(fd.get());
  if (!opened || !opened->regular || opened->device != seen->device || opened->inode != seen->inode)
    return fail("artifact identity changed before transfer", ErrorKind::conflict);

  // The whole file is hashed through the same descriptor that will be streamed. A read error and a
  // digest mismatch both return the approval message.
  crypto::Sha256 hasher;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("artifact digest was not explicitly approved", ErrorKind::invalid);
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  if (hasher.finish_hex() != artifact_digest)
    return fail("artifact digest was not explicitly approved", ErrorKind::invalid);
  // Hashing left the offset at end of file; without rewinding, ArtifactReader would hit end of
  // file at once and fail.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(files::errno_error("seek", artifact_path, errno));

  ReceiveHeader header;
  header.target_id = std::string(target_id);
  header.service = std::string(service);
  header.artifact_name = name;
  // The size comes from the opened descriptor, matching the byte count ArtifactReader will send.
  header.size = static_cast<std::int64_t>(opened->size);
  header.sha256 = std::string(artifact_digest);
  // The digest just verified is both the content hash and the approved hash.
  header.approved_sha256 = std::string(artifact_digest);
  header.configuration_sha256 = std::string(configuration_digest);
  header.approve_forward_only = forward_only;
  // CheckReceiveHeader runs locally, so a header that fails it is refused before anything is sent
  // to the host.
  if (auto s = CheckReceiveHeader(header); !s) return fail(s.error());
  auto encoded = EncodeReceiveHeader(header);
  if (!encoded) return fail(encoded.error());

  ArtifactReader input(Frame(*encoded), fd.get(), opened->size);
  return run_json(runner(), std::move(stop), deadline, endpoint, {"vost-receive-v1"}, &input, "receiver");
}

// Passes only when the snapshot is consistent and its disposition is exactly "settled". Otherwise
// it fails as a conflict, e.g. "managed host is not settled: consistent=false disposition="
// followed by the quoted disposition.
Status RequireSettled(const Snapshot& s) {
  if (s.Consistent && s.Disposition == "settled") return {};
  return fail(std::string("managed host is not settled: consistent=") + (s.Consistent ? "true" : "false") +
                  " disposition=" + Quote(s.Disposition),
              ErrorKind::conflict);
}

}  // namespace vost::host
