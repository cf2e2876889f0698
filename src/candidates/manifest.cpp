// Package manifests and candidate identifiers.
#include <string>

#include "candidates/stager.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace vost::candidates {

namespace {

std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::invalid); }

}  // namespace

Result<Manifest> ParseManifest(std::string_view bytes, const ManifestExpectation& want) {
  // The size limit is checked before parsing, so an oversized body is never parsed.
  if (bytes.size() > packages::kManifestLimit) return invalid("candidate manifest is invalid");
  auto parsed = json::parse_first(bytes);
  if (!parsed) return invalid("candidate manifest is invalid");
  Manifest m;
  auto f = json::Fields::of(parsed->value);
  // The reads short-circuit at the first failure, and every parse failure gives the same message.
  // ApproveForwardOnly is read but not compared with the expectation; the candidate takes it as
  // is.
  if (!f || !f->integer("schema_version", m.SchemaVersion) || !f->text("repository", m.Repository) ||
      !f->text("package", m.Package) || !f->text("version", m.Version) || !f->text("filename", m.Filename) ||
      !f->text("sha256", m.SHA256) || !f->text("service", m.Service) ||
      !f->boolean("approve_forward_only", m.ApproveForwardOnly) || !f->finish())
    return invalid("candidate manifest is invalid");
  if (parsed->trailing) return invalid("candidate manifest contains trailing data");
  // Each field is compared exactly, with no normalisation. A version "v1.2.3" does not match an
  // expectation of "1.2.3".
  if (m.SchemaVersion != 1 || m.Repository != want.Repository || m.Package != want.Package ||
      m.Version != want.Version || m.Filename != want.Filename || m.SHA256 != want.SHA256 ||
      m.Service != want.Service)
    return invalid("candidate manifest does not match explicit selection");
  return m;
}

// The NUL separators keep different triples from joining into the same input: ("ab","c") and
// ("a","bc") hash differently. The same three inputs always give the same identifier, so repeated
// stagings find the same candidate.
std::string CandidateID(std::string_view target_id, std::string_view digest, std::string_view configuration_digest) {
  std::string input;
  input.reserve(target_id.size() + digest.size() + configuration_digest.size() + 2);
  input.append(target_id).push_back('\0');
  input.append(digest).push_back('\0');
  input.append(configuration_digest);
  // 32 hexadecimal digits are the first 16 bytes of the SHA-256 digest.
  return "candidate-" + crypto::sha256_hex(input).substr(0, 32);
}

}  // namespace vost::candidates
