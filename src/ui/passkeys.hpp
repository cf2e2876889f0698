#pragma once
// Building the passkeys page's view from the operator's credential summaries.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "ui/views.hpp"

namespace vost::ui {

// 503 answer when the credential summaries cannot be loaded.
inline constexpr std::string_view kPasskeysUnavailable = "passkeys unavailable";

// One of the operator's passkeys as the passkey service summarises it.
struct PasskeySummary {
  std::string ID;  // credential id bytes
  std::string Label;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;  // unset until first use
};

// Unpadded base64url of the first 6 bytes of SHA-256 over the credential id bytes.
std::string PasskeyFingerprint(std::string_view credential_id);
// "Mar 5, 2026 at 09:07 UTC".
std::string FormatPageTime(Time t);

// Every passkey is removable only while the operator holds more than the required count.
PasskeysView BuildPasskeysView(std::string display_name, std::string csrf, int required_count,
                               std::span<const PasskeySummary> passkeys);

}  // namespace vost::ui
