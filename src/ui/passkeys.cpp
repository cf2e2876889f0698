/*
 * Turns the passkey service's summaries into the passkeys page view. Each credential gets a
 * base64url ID, a short fingerprint, and each of its times both as readable text and as RFC 3339.
 * One removability flag is shared by all entries.
 */
#include "ui/passkeys.hpp"

#include <algorithm>
#include <ctime>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/timefmt.hpp"

namespace vost::ui {

std::string PasskeyFingerprint(std::string_view credential_id) {
  const std::string digest = crypto::sha256_bytes(credential_id);
  // Six bytes encode to exactly eight base64url characters, so there is no padding to strip.
  return encoding::base64url(std::string_view(digest).substr(0, 6));
}

std::string FormatPageTime(Time t) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = static_cast<std::time_t>(unix_seconds(t));
  std::tm tm{};
  // The time is broken down in UTC, so the page text does not depend on the server's zone. months
  // is indexed by tm_mon, which runs from 0 to 11.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %d, %04d at %02d:%02d UTC", months[tm.tm_mon], tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

PasskeysView BuildPasskeysView(std::string display_name, std::string csrf, int required_count,
                               std::span<const PasskeySummary> passkeys) {
  PasskeysView view{std::move(display_name), std::move(csrf), required_count, {}};
  // A negative required count is clamped to 0. With required_count 2, three passkeys make every
  // entry removable and two make none removable.
  const bool removable = passkeys.size() > static_cast<std::size_t>(std::max(required_count, 0));
  for (const auto& p : passkeys) {
    PasskeyView v;
    v.ID = encoding::base64url(p.ID);
    v.Label = p.Label;
    v.Fingerprint = PasskeyFingerprint(p.ID);
    v.CreatedAt = FormatPageTime(p.CreatedAt);
    v.CreatedAtISO = timefmt::rfc3339(p.CreatedAt);
    if (p.LastUsedAt) {
      v.LastUsedAt = FormatPageTime(*p.LastUsedAt);
      v.LastUsedAtISO = timefmt::rfc3339(*p.LastUsedAt);
    } else {
      // LastUsedAtISO is left empty for a passkey that has never been used.
      v.LastUsedAt = "Not used yet";
    }
    v.Removable = removable;
    view.Passkeys.push_back(std::move(v));
  }
  return view;
}

}  // namespace vost::ui
