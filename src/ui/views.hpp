#pragma once
// View records: everything a page template reads, prepared by the handlers.
#include <string>
#include <string_view>
#include <vector>

namespace vost::ui {

// The document head shared by every page.
struct HeadView {
  std::string Title;        // page name; the title reads "<Title> — Vost Console"
  std::string CSRF;         // written as the csrf-token meta tag when WithCSRF
  bool WithCSRF = false;
  bool WithScript = false;  // loads the browser script
};
// Operator pages driven by the browser script: CSRF meta tag and script.
HeadView OperatorHead(std::string title, std::string csrf);
// Sign-in and enrollment: the script without the CSRF meta tag.
HeadView SignInHead(std::string title);
// Operator pages whose forms carry the token themselves: stylesheet only.
HeadView FormHead(std::string title);

struct NavigationView {
  std::string DisplayName;
  std::string CSRF;
  std::string Current;  // key of the current section; an unknown key marks no link
  bool PasskeysShort = false;  // the operator has fewer passkeys than approvals need
};

struct NavigationLink {
  std::string_view Text;
  std::string_view Target;
  std::string_view Key;
};
struct NavigationGroup {
  std::string_view Label;
  std::vector<NavigationLink> Links;
};
// The sidebar's groups and links, in order.
const std::vector<NavigationGroup>& NavigationGroups();

struct LoginView {
  std::string Message;  // optional notice shown first
};

struct EnrollView {
  std::string Message;
};

struct PasskeyView {
  std::string ID;           // credential id, unpadded base64url
  std::string Label;
  std::string Fingerprint;  // 8 characters
  std::string CreatedAt;    // "Mar 5, 2026 at 09:07 UTC"
  std::string CreatedAtISO;
  std::string LastUsedAt;   // "Not used yet" when never used
  std::string LastUsedAtISO;  // empty when never used
  bool Removable = false;
};

struct PasskeysView {
  std::string DisplayName;
  std::string CSRF;
  int RequiredCount = 0;
  std::vector<PasskeyView> Passkeys;
  bool PasskeysShort = false;
};

}  // namespace vost::ui
