#pragma once
// What a passkey approval leaves behind so that it can be checked again later, without the
// server and without the network: the approved bytes, the assertion as the browser sent it,
// and the passkey's public key as it was stored then.
#include <string>
#include <string_view>

namespace vost::authwebauthn {

struct ApprovalEvidence {
  std::string Binding;            // the exact bytes approved
  std::string Nonce;              // 32 fresh bytes drawn when the approval began
  std::string CredentialID;       // raw credential ID of the passkey used
  std::string PublicKey;          // its COSE_Key bytes
  std::string AuthenticatorData;  // raw, as signed
  std::string ClientDataJSON;     // raw, as hashed into the signature
  std::string Signature;
};

// The approval challenge: SHA-256 over a fixed prefix, the nonce and SHA-256 of the binding.
// Fresh through the nonce and tied to the exact bytes, so the signature covers the payload.
std::string ApprovalChallenge(std::string_view nonce, std::string_view binding);

// Each check of an offline re-verification; all must hold.
struct EvidenceChecks {
  bool key = false;        // the stored key parses as a COSE key
  bool signature = false;  // over authenticator data || SHA-256(client data JSON)
  bool type = false;       // client data type "webauthn.get"
  bool challenge = false;  // equal to ApprovalChallenge(nonce, binding)
  bool origin = false;     // the configured origin, not cross-origin
  bool rp_id = false;      // authenticator data's RP ID hash is SHA-256 of the RP ID
  bool user_verified = false;  // user present and verified flags set
  bool all() const { return key && signature && type && challenge && origin && rp_id && user_verified; }
};

EvidenceChecks VerifyApprovalEvidence(const ApprovalEvidence& e, std::string_view rp_id, std::string_view origin);

}  // namespace vost::authwebauthn
