#pragma once
// The hosts page (inventory hosts, pending onboardings, creation and receipt import) and the
// audits page (the recent append-only record).
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tessel/component.hpp"

namespace vost::ui {

// 503 answers when the page's list cannot be loaded.
inline constexpr std::string_view kHostsUnavailable = "host onboarding state unavailable";
inline constexpr std::string_view kAuditsUnavailable = "audit history unavailable";

struct HostView {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string Status;        // "managed authority", "pending", "expired", "receipt_imported"
  std::string VostIdentity;  // agent version " / " commit; empty: not shown
  std::string UpdatedAt;     // RFC 3339; empty: not shown
  int Port = 0;
  // For an imported host the inventory does not name yet: the host entry to add to it
  // (indented JSON); empty otherwise.
  std::string InventoryEntry;

  // Address ":" port, an IPv6 address in brackets ("[2001:db8::1]:2222").
  std::string Endpoint() const;
};

struct HostsView {
  std::string DisplayName;
  std::string CSRF;
  std::string Message;
  bool PasskeysShort = false;  // see NavigationView
  std::vector<HostView> Hosts;
  // The receipt form's values, kept after a refused import.
  std::string ReceiptHostID;
  std::string Receipt;
};

struct AuditView {
  std::string Actor;
  std::string Action;
  std::string Resource;  // type ":" id
  std::string Summary;
  std::string CreatedAt;  // RFC 3339
};

struct AuditsView {
  std::string DisplayName;
  std::string CSRF;
  std::string Chain;  // whether the audit chains hold, in one sentence
  bool PasskeysShort = false;  // see NavigationView
  std::vector<AuditView> Events;
};

tessel::ComponentFunc HostsPage(const HostsView& view);
Result<std::string> RenderHosts(const HostsView& view);
tessel::ComponentFunc AuditsPage(const AuditsView& view);
Result<std::string> RenderAudits(const AuditsView& view);

}  // namespace vost::ui
