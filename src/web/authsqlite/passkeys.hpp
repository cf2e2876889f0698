#pragma once
// Passkey rows of the account schema: ceremonies, enrollment tokens and credentials, as the
// passkey service's repository defines them.
#include "web/authwebauthn/service/repository.hpp"

namespace vost::authsqlite {

using Ceremony = authwebauthn::CeremonyRecord;
using EnrollmentToken = authwebauthn::EnrollmentToken;
using Credential = authwebauthn::CredentialRecord;

}  // namespace vost::authsqlite
