/*
 * Rebuilds the approval challenge from a nonce and the approved bytes, and re-checks a stored
 * passkey assertion offline against an RP ID and origin. VerifyApprovalEvidence runs three
 * separate parses: the stored COSE key, the client data JSON and the authenticator data. When a
 * parse fails, its flags simply stay false, so callers read the outcome through
 * EvidenceChecks::all rather than through an error.
 */
#include "web/authwebauthn/evidence.hpp"

#include "platform/crypto.hpp"
#include "web/authwebauthn/authenticator_data.hpp"
#include "web/authwebauthn/base64.hpp"
#include "web/authwebauthn/client_data.hpp"
#include "web/authwebauthn/cose.hpp"

namespace vost::authwebauthn {

std::string ApprovalChallenge(std::string_view nonce, std::string_view binding) {
  std::string in("vost approval challenge 1");
  in.push_back('\0');
  in.append(nonce);
  in.append(crypto::sha256_bytes(binding));
  return crypto::sha256_bytes(in);
}

EvidenceChecks VerifyApprovalEvidence(const ApprovalEvidence& e, std::string_view rp_id, std::string_view origin) {
  EvidenceChecks c;
  if (auto key = cose::parse_public_key(e.PublicKey)) {
    c.key = true;
    // The signed message is the raw authenticator data followed by SHA-256 of the raw client data
    // JSON, so both must be the exact bytes the browser sent.
    c.signature = key->verify(e.AuthenticatorData + crypto::sha256_bytes(e.ClientDataJSON), e.Signature).has_value();
  }
  if (auto cd = parse_client_data(e.ClientDataJSON)) {
    c.type = cd->type == "webauthn.get";
    auto challenge = decode_lenient_base64url(cd->challenge);
    c.challenge = challenge && crypto::constant_time_equal(*challenge, ApprovalChallenge(e.Nonce, e.Binding));
    c.origin = origin_matches(cd->origin, {std::string(origin)}) && !cd->cross_origin && !cd->top_origin;
  }
  if (auto ad = parse_authenticator_data(e.AuthenticatorData)) {
    c.rp_id = crypto::constant_time_equal(ad->rp_id_hash, crypto::sha256_bytes(rp_id));
    c.user_verified = ad->has(flag::user_present) && ad->has(flag::user_verified);
  }
  return c;
}

}  // namespace vost::authwebauthn
