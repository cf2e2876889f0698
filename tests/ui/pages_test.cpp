/*
 * Renders the navigation, sign-in and passkey pages to strings and checks them by substring.
 * count() tallies occurrences, and expect_in_order() requires needles in sequence while leaving
 * markup between them free. The cases cover which section is marked current and how names, labels,
 * messages and tokens are escaped. They also cover which pages carry the CSRF meta tag, and when a
 * passkey may be removed given the required count passed to BuildPasskeysView.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/component.hpp"
#include "ui/navigation.hpp"
#include "ui/pages.hpp"
#include "ui/passkeys.hpp"

namespace vost::ui {
namespace {

// The search restarts one past each match, so overlapping matches each count: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Asserts that each needle occurs, in the given order.
void expect_in_order(const std::string& html, const std::vector<std::string>& needles) {
  // Each search starts after the previous match ends, which enforces order and makes a repeated
  // needle occur again later. ASSERT returns at the first miss, so later needles go unchecked.
  std::size_t at = 0;
  for (const auto& n : needles) {
    const auto found = html.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << n << "\n" << html;
    at = found + n.size();
  }
}

std::string navigation(const std::string& name, const std::string& current, bool passkeys_short = false) {
  // Renders with the fixed CSRF token "tok"; value() assumes rendering succeeds.
  return tessel::RenderToString(tessel::Background(), Navigation(name, "tok", current, passkeys_short)).value();
}

// Without the short flag, no data-passkeys-short marker appears; with it, the banner links to the
// passkeys page.
TEST(Navigation, SaysWhenApprovalsNeedAnotherPasskey) {
  EXPECT_EQ(navigation("Ada", "targets").find("data-passkeys-short"), std::string::npos);
  EXPECT_NE(navigation("Ada", "targets", true)
                .find("Approvals need a second passkey on another authenticator. <a href=\"/account/passkeys/\">"
                      "Add a passkey</a>"),
            std::string::npos);
}

// Each known key marks exactly one link, on its own href. Matching is exact and case-sensitive, so
// empty, differently cased, partial or unrelated keys mark none.
TEST(Navigation, MarksExactlyTheCurrentSection) {
  const std::pair<const char*, const char*> sections[] = {
      {"targets", "/app/"},           {"hosts", "/app/hosts/"},
      {"builds", "/app/builds/"},     {"audits", "/app/audits/"},
      {"credentials", "/app/credentials/"}, {"passkeys", "/account/passkeys/"}};
  for (const auto& [key, href] : sections) {
    const std::string html = navigation("Ada", key);
    EXPECT_EQ(count(html, "aria-current"), 1u) << key;
    EXPECT_NE(html.find(std::string("href=\"") + href + "\" aria-current=\"page\">"), std::string::npos) << key;
  }
  for (const char* unknown : {"", "Builds", "build", "app"}) {
    EXPECT_EQ(count(navigation("Ada", unknown), "aria-current"), 0u) << unknown;
  }
}

TEST(Navigation, LayoutAndEscapedOperator) {
  // A name full of markup must come out entity-escaped in the operator block, and no literal
  // <script> may appear anywhere.
  const std::string html = navigation("<script>alert(\"x\")</script>", "builds");
  expect_in_order(html, {"<a class=\"skip-link\" href=\"#content\">Skip to workspace</a>",
                         "<header class=\"site-header\">", "class=\"brand-block\"",
                         "<a class=\"brand\" href=\"/app/\">Vost Console</a>", "Deployment control plane",
                         "<nav aria-label=\"Operator\">", "<p class=\"nav-label\">Fleet</p>", ">Targets<",
                         ">Hosts<", ">Builds<", "<p class=\"nav-label\">Operations</p>", ">Audits<",
                         ">Machine credentials<", "<p class=\"nav-label\">Account</p>", ">Passkeys<",
                         "class=\"operator-block\"",
                         "Signed in as <strong>&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;</strong>",
                         "<form method=\"post\" action=\"/logout/\">",
                         "<input type=\"hidden\" name=\"csrf\" value=\"tok\">", "Sign out</button>"});
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST(SignInPages, LoginAndEnrollCarryTheScriptHooks) {
  // Sign-in pages are rendered before any session exists, so they carry no CSRF meta tag and no
  // site header. An empty message adds no notice.
  const std::string login = RenderLogin({}).value();
  expect_in_order(login, {"<!doctype html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">",
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                          "<title>Sign in — Vost Console</title>",
                          "<link rel=\"stylesheet\" href=\"/assets/console.css\">",
                          "<script src=\"/assets/passkeys.js\" defer></script>", "<body>",
                          "<main class=\"auth-shell\" id=\"content\">", "Quarnel Vost",
                          "Deployment authority, held deliberately.", "data-passkey-login>Sign in with a passkey<",
                          "aria-live=\"polite\" data-passkey-status>"});
  EXPECT_EQ(login.find("csrf-token"), std::string::npos);
  EXPECT_EQ(login.find("site-header"), std::string::npos);
  EXPECT_EQ(login.find("class=\"notice\""), std::string::npos);

  const std::string enroll = RenderEnroll({}).value();
  expect_in_order(enroll, {"<title>Enroll passkey — Vost Console</title>", "passkeys.js",
                           "<main class=\"auth-shell\" id=\"content\">", "Local bootstrap ceremony",
                           "Enroll a passkey.", ">Enrollment token<",
                           "type=\"password\" autocomplete=\"one-time-code\"", "data-enrollment-token>",
                           ">Passkey label<", "maxlength=\"80\" value=\"Primary passkey\" data-passkey-label>",
                           "data-passkey-enroll>Enroll passkey<", "data-passkey-status>"});
  EXPECT_EQ(enroll.find("csrf-token"), std::string::npos);
}

// A message becomes an escaped status notice placed before the page's own content.
TEST(SignInPages, MessageShownFirstAndEscaped) {
  const std::string html = RenderLogin({"<b>expired</b>"}).value();
  expect_in_order(html, {"<main class=\"auth-shell\" id=\"content\">",
                         "<p class=\"notice\" role=\"status\">&lt;b&gt;expired&lt;/b&gt;</p>", "Quarnel Vost"});
  EXPECT_NE(RenderEnroll({"done"}).value().find("role=\"status\">done</p>"), std::string::npos);
}

// Builds n summaries whose 16-byte IDs hold the bytes i*16 to i*16+15, so the IDs differ. The
// labels run Key 1 to Key n, all share one creation time, and none has been used.
std::vector<PasskeySummary> summaries(int n) {
  std::vector<PasskeySummary> out;
  for (int i = 0; i < n; ++i) {
    std::string id;
    for (int b = 0; b < 16; ++b) id += static_cast<char>(i * 16 + b);
    out.push_back({id, "Key " + std::to_string(i + 1), from_unix_seconds(1772701650), std::nullopt});
  }
  return out;
}

// The raw ID is shown as unpadded URL-safe base64, so 16 bytes become 22 characters. Times appear
// twice: a readable form to the minute and an ISO form with seconds. An unused key reads "Not used
// yet" with an empty ISO value.
TEST(PasskeysPage, ViewFields) {
  auto list = summaries(2);
  list[1].LastUsedAt = from_unix_seconds(1795455900);
  const PasskeysView view = BuildPasskeysView("Ada", "tok", 2, list);
  ASSERT_EQ(view.Passkeys.size(), 2u);
  const PasskeyView& first = view.Passkeys[0];
  EXPECT_EQ(first.ID, "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(first.Fingerprint, "vkXLJgW_");
  EXPECT_EQ(first.CreatedAt, "Mar 5, 2026 at 09:07 UTC");
  EXPECT_EQ(first.CreatedAtISO, "2026-03-05T09:07:30Z");
  EXPECT_EQ(first.LastUsedAt, "Not used yet");
  EXPECT_EQ(first.LastUsedAtISO, "");
  EXPECT_EQ(view.Passkeys[1].LastUsedAt, "Nov 23, 2026 at 17:45 UTC");
  EXPECT_EQ(view.Passkeys[1].LastUsedAtISO, "2026-11-23T17:45:00Z");
}

// With a required count of 2 and exactly two keys, neither gets a remove button and both show the
// protected notice. With three keys, every one is removable.
TEST(PasskeysPage, RemovableOnlyAboveTheRequiredCount) {
  const std::string at_floor = RenderPasskeys(BuildPasskeysView("Ada", "tok", 2, summaries(2))).value();
  EXPECT_EQ(count(at_floor, "data-passkey-remove"), 0u);
  EXPECT_EQ(count(at_floor, "class=\"credential-protected\">Protected by the two-passkey floor."), 2u);

  const std::string above = RenderPasskeys(BuildPasskeysView("Ada", "tok", 2, summaries(3))).value();
  EXPECT_EQ(count(above, "credential-protected"), 0u);
  EXPECT_EQ(count(above, "data-passkey-remove"), 3u);
  EXPECT_NE(above.find("class=\"danger\" data-passkey-remove data-credential-id=\"AAECAwQFBgcICQoLDA0ODw\" "
                       "data-credential-label=\"Key 1\">Remove Key 1</button>"),
            std::string::npos);
}

// The CSRF token is escaped in the meta attribute, the operator name in text and the label in the
// heading. The required count appears in the explanatory sentence.
TEST(PasskeysPage, Layout) {
  auto list = summaries(1);
  list[0].Label = "Laptop \"<i>\"";
  const std::string html = RenderPasskeys(BuildPasskeysView("Ada & co", "t\"k", 2, list)).value();
  expect_in_order(
      html,
      {"<meta name=\"csrf-token\" content=\"t&#34;k\">", "<title>Passkeys — Vost Console</title>",
       "<script src=\"/assets/passkeys.js\" defer></script>", "<body>", "class=\"site-header\"",
       "href=\"/account/passkeys/\" aria-current=\"page\"", "<main class=\"narrow\" id=\"content\">",
       "Operator security", "<h1>Passkeys</h1>",
       "Signed in as Ada &amp; co. Vost requires 2 independent passkeys so one lost device cannot strand "
       "deployment authority.",
       "Registered passkeys", "<ul class=\"credential-list\">", "<li class=\"credential-card\">",
       "<h3>Laptop &#34;&lt;i&gt;&#34;</h3>", "<p class=\"credential-fingerprint\">Credential vkXLJgW_</p>",
       "Enrolled", "<time datetime=\"2026-03-05T09:07:30Z\">Mar 5, 2026 at 09:07 UTC</time>", "Last used",
       "<dd>Not used yet</dd>", "Add a replacement or backup",
       "Enroll the new passkey with a descriptive device label.",
       "Sign out and verify that it can sign you back in.",
       "Return here and retire the old credential with a fresh passkey assertion.", ">New passkey label<",
       "maxlength=\"80\" value=\"Backup passkey\" data-passkey-label>",
       "data-passkey-add>Add another passkey</button>", "data-passkey-status>", "</main>"});
}

}  // namespace
}  // namespace vost::ui
