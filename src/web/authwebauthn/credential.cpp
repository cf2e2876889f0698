/*
 * Converts the stored credential record to and from JSON, with binary members in base64.
 * encode_credential leaves out empty strings and zero values but always writes the flags,
 * authenticator and attestation objects. decode_credential reads the top-level members first and
 * then the three nested objects. It then renames old transport names and moves a format name out
 * of attestationType.
 */
#include "web/authwebauthn/credential.hpp"

#include <limits>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "web/authwebauthn/attestation.hpp"

namespace vost::authwebauthn {

namespace bj = boost::json;

std::string normalise_transport(std::string_view t) { return t == "cable" ? std::string("hybrid") : std::string(t); }

std::string encode_credential(const Credential& c) {
  bj::object o;
  o["id"] = encoding::base64(c.id);
  o["publicKey"] = encoding::base64(c.public_key);
  if (!c.attestation_type.empty()) o["attestationType"] = c.attestation_type;
  if (!c.attestation_format.empty()) o["attestationFormat"] = c.attestation_format;
  if (!c.transport.empty()) {
    bj::array t;
    for (const auto& s : c.transport) t.emplace_back(s);
    o["transport"] = std::move(t);
  }
  // All four flags are always written, even when false.
  o["flags"] = bj::object{{"userPresent", c.flags.user_present},
                          {"userVerified", c.flags.user_verified},
                          {"backupEligible", c.flags.backup_eligible},
                          {"backupState", c.flags.backup_state}};
  bj::object a;
  if (!c.authenticator.aaguid.empty()) a["AAGUID"] = encoding::base64(c.authenticator.aaguid);
  if (c.authenticator.sign_count != 0) a["signCount"] = c.authenticator.sign_count;
  if (c.authenticator.clone_warning) a["cloneWarning"] = true;
  if (!c.authenticator.attachment.empty()) a["attachment"] = c.authenticator.attachment;
  o["authenticator"] = std::move(a);
  bj::object att;
  const auto& at = c.attestation;
  if (!at.client_data_json.empty()) att["clientDataJSON"] = encoding::base64(at.client_data_json);
  if (!at.client_data_hash.empty()) att["clientDataHash"] = encoding::base64(at.client_data_hash);
  if (!at.authenticator_data.empty()) att["authenticatorData"] = encoding::base64(at.authenticator_data);
  if (!at.object.empty()) att["object"] = encoding::base64(at.object);
  if (at.public_key_algorithm != 0) att["publicKeyAlgorithm"] = at.public_key_algorithm;
  o["attestation"] = std::move(att);
  return json::encode(o);
}

namespace {

// Decodes a base64 text member into out. An empty text leaves out untouched, which matches
// encode_credential writing no member for empty binary fields.
Status binary(json::Fields& f, std::string_view key, std::string& out) {
  std::string text;
  if (auto s = f.text(key, text); !s) return s;
  if (text.empty()) return {};
  auto d = encoding::decode_base64(text);
  if (!d) return fail("field \"" + f.name(key) + "\" is not base64", ErrorKind::invalid);
  out = std::move(*d);
  return {};
}

// A null object, meaning the member was absent, keeps the defaults; the authenticator and
// attestation readers do the same.
Status read_flags(const bj::object* obj, CredentialFlags& out) {
  if (!obj) return {};
  json::Fields f(*obj, "flags");
  if (auto s = f.boolean("userPresent", out.user_present); !s) return s;
  if (auto s = f.boolean("userVerified", out.user_verified); !s) return s;
  if (auto s = f.boolean("backupEligible", out.backup_eligible); !s) return s;
  if (auto s = f.boolean("backupState", out.backup_state); !s) return s;
  return f.finish();
}

Status read_authenticator(const bj::object* obj, Authenticator& out) {
  if (!obj) return {};
  json::Fields f(*obj, "authenticator");
  if (auto s = binary(f, "AAGUID", out.aaguid); !s) return s;
  std::int64_t count = 0;
  if (auto s = f.integer("signCount", count); !s) return s;
  // signCount is read as int64 and its range is checked before it is narrowed. So 4294967295 is
  // kept, while 4294967296 and -1 are refused rather than wrapped.
  if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
    return fail("field \"authenticator.signCount\" is out of range", ErrorKind::invalid);
  out.sign_count = static_cast<std::uint32_t>(count);
  if (auto s = f.boolean("cloneWarning", out.clone_warning); !s) return s;
  if (auto s = f.text("attachment", out.attachment); !s) return s;
  return f.finish();
}

Status read_attestation(const bj::object* obj, CredentialAttestation& out) {
  if (!obj) return {};
  json::Fields f(*obj, "attestation");
  if (auto s = binary(f, "clientDataJSON", out.client_data_json); !s) return s;
  if (auto s = binary(f, "clientDataHash", out.client_data_hash); !s) return s;
  if (auto s = binary(f, "authenticatorData", out.authenticator_data); !s) return s;
  if (auto s = binary(f, "object", out.object); !s) return s;
  if (auto s = f.integer("publicKeyAlgorithm", out.public_key_algorithm); !s) return s;
  return f.finish();
}

}  // namespace

Result<Credential> decode_credential(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail("credential record", v.error());
  auto f = json::Fields::of(*v);
  if (!f) return fail("credential record", f.error());
  Credential c;
  const bj::object *flags = nullptr, *auth = nullptr, *att = nullptr;
  // Each step runs only while every earlier step has succeeded, so the first failure is the one
  // reported, under "credential record".
  Status s = binary(*f, "id", c.id);
  if (s) s = binary(*f, "publicKey", c.public_key);
  if (s) s = f->text("attestationType", c.attestation_type);
  if (s) s = f->text("attestationFormat", c.attestation_format);
  if (s) s = f->texts("transport", c.transport);
  if (s) s = f->object("flags", flags);
  if (s) s = f->object("authenticator", auth);
  if (s) s = f->object("attestation", att);
  // The nested objects are read only after the top level has been finished.
  if (s) s = f->finish();
  if (s) s = read_flags(flags, c.flags);
  if (s) s = read_authenticator(auth, c.authenticator);
  if (s) s = read_attestation(att, c.attestation);
  if (!s) return fail("credential record", s.error());
  // Because this runs after reading, a stored "cable" comes back as "hybrid", and a later encode
  // writes "hybrid".
  for (auto& t : c.transport) t = normalise_transport(t);
  // This applies only when no format was stored and the type names a registered format; the type
  // is then left empty.
  if (c.attestation_format.empty() && is_registered_format(c.attestation_type)) {
    c.attestation_format = std::move(c.attestation_type);
    c.attestation_type.clear();
  }
  return c;
}

}  // namespace vost::authwebauthn
