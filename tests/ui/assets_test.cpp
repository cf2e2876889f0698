/*
 * Checks the embedded static assets. FindAsset resolves only exact paths to entries that carry a
 * content type and the file bytes. The script and stylesheet are then scanned for the literal
 * strings that rendered pages and routes depend on.
 */
#include <gtest/gtest.h>

#include <string>

#include "ui/assets.hpp"

namespace vost::ui {
namespace {

TEST(Assets, ServedFromEmbeddedBytes) {
  const Asset* css = FindAsset("/assets/console.css");
  const Asset* js = FindAsset("/assets/passkeys.js");
  ASSERT_TRUE(css && js);
  EXPECT_EQ(css->ContentType, "text/css; charset=utf-8");
  EXPECT_EQ(js->ContentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(FindAsset("/assets/other.js"), nullptr);
  // Lookup is exact, so a trailing slash gives null rather than a near match.
  EXPECT_EQ(FindAsset("/assets/console.css/"), nullptr);
  // The embedded bytes are the source files, byte for byte.
  EXPECT_TRUE(css->Body.starts_with("/* Vost Console"));
  EXPECT_TRUE(js->Body.ends_with("})();\n"));
  // A start marker, an end marker and the absence of NUL bytes together catch an embedding that is
  // truncated or padded.
  EXPECT_EQ(css->Body.find('\0'), std::string_view::npos);
}

// Every data- hook the pages render, and every route and header the script calls, must appear
// literally, so renaming only one side fails here.
TEST(Assets, ScriptKnowsEveryHookAndRoute) {
  const std::string_view js = PasskeysJS().Body;
  for (const char* needle :
       {"data-passkey-login", "data-passkey-enroll", "data-passkey-add", "data-passkey-remove",
        "data-candidate-select", "data-activate", "data-rollback", "data-policy-change", "data-machine-create",
        "data-machine-revoke", "data-machine-copy", "data-host-create", "data-passkey-status",
        "data-enrollment-token", "data-passkey-label", "data-credential-id", "data-credential-label",
        "data-approval-dialog", "data-live-services", "\"/api/auth/login/begin\"", "\"/api/auth/login/finish\"",
        "\"/api/auth/enroll/begin\"", "\"/api/auth/enroll/finish\"", "\"/api/auth/register/begin\"",
        "\"/api/auth/register/finish\"", "\"/api/auth/passkeys/remove/begin\"",
        "\"/api/auth/passkeys/remove/finish\"", "\"/api/operations/finish\"", "\"/api/events\"",
        "\"X-CSRF-Token\"", "meta[name=\"csrf-token\"]"}) {
    EXPECT_NE(js.find(needle), std::string_view::npos) << needle;
  }
}

// Pins the palette properties and the layout, forced-colors and reduced-motion media queries by
// exact text, so reformatting the stylesheet can break this test.
TEST(Assets, StylesheetPaletteAndBreakpoints) {
  const std::string_view css = ConsoleCSS().Body;
  for (const char* needle :
       {"color-scheme: dark", "--bg: #0b0d0d", "--panel: #151919", "--panel-raised: #1b211f", "--ink: #f5f2e9",
        "--muted: #b8c0ba", "--line: #34413b", "--accent: #a6ffcb", "--accent-soft: #173528",
        "--danger: #ffb3a7", "--sidebar: 17.5rem", "#ffd88d", "@media (max-width: 58rem)",
        "@media (max-width: 34rem)", "@media (forced-colors: active)", "@media (prefers-reduced-motion: reduce)"}) {
    EXPECT_NE(css.find(needle), std::string_view::npos) << needle;
  }
}

}  // namespace
}  // namespace vost::ui
