/*
 * Tests the server's response helpers directly on requests built by MakeRequest and Recorder
 * writers, with no server running. Covered are strict JSON body reading under a byte limit with an
 * exact content type, HTML-safe JSON and error writing, render discarding partial output on
 * failure, random IDs and error text bounding. The credential ID and release digest parsers are
 * tested the same way.
 */
#include "server/respond.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace vost::server {
namespace {

// Content-Type is added only when non-empty, so "" tests a missing header. holder owns the body
// storage the request reads from.
Result<boost::json::value> read(std::string content_type, std::string body) {
  httpserver::Request r;
  httpserver::StringBody holder;
  httpserver::MakeRequest(r, "POST", "/api/x", std::move(body), &holder);
  if (!content_type.empty()) r.headers.add("Content-Type", content_type);
  return readJSON(r);
}

TEST(Respond, ReadJSON) {
  struct Case {
    std::string type, body, error;  // empty error: accepted
  };
  // The string value alone fills kJSONBodyLimit, so reading stops mid-string and the parser sees
  // truncated input.
  std::string big = "{\"a\":\"" + std::string(kJSONBodyLimit, 'x') + "\"}";
  std::string padded = "{}" + std::string(kJSONBodyLimit, ' ') + "x";  // stray byte past the limit is never read
  // Only the exact type "application/json" is accepted: a charset parameter or different letter
  // case is refused. Trailing whitespace is allowed, but any further value or byte counts as
  // trailing JSON.
  const Case cases[] = {
      {"application/json", "{\"label\":\"a\"}", ""},
      {"application/json", "{} \n\t ", ""},
      {"application/json", padded, ""},
      {"application/json; charset=utf-8", "{}", "JSON required"},
      {"Application/json", "{}", "JSON required"},
      {"", "{}", "JSON required"},
      {"application/json", "{}{}", "trailing JSON"},
      {"application/json", "{} x", "trailing JSON"},
      {"application/json", "", "unexpected end of JSON input"},
      {"application/json", big, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto v = read(c.type, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.body.substr(0, 40) << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v) << c.body.substr(0, 40);
      // Prefix match, since the parser may append detail after the message.
      EXPECT_TRUE(v.error().message.starts_with(c.error)) << v.error().message;
    }
  }
}

TEST(Respond, ReadJSONIntoRecordRefusesUnknownKeys) {
  httpserver::Request r;
  httpserver::StringBody holder;
  httpserver::MakeRequest(r, "POST", "/api/x", "{\"label\":\"a\",\"x\":1}", &holder);
  r.headers.add("Content-Type", "application/json");
  std::string label;
  // The callback reads each known key, and finish then refuses any key left unread, naming it.
  auto st = readJSON(r, [&](const boost::json::value& v) -> Status {
    auto f = json::Fields::of(v);
    if (!f) return fail(f.error());
    if (auto s = f->text("label", label); !s) return s;
    return f->finish();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "unknown field \"x\"");
}

TEST(Respond, WriteJSONIsHTMLSafe) {
  httpserver::Recorder w;
  boost::json::object o;
  o["html"] = "<script>&</script>";
  writeJSON(w, 201, o);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"html\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"}\n");

  httpserver::Recorder e;
  // writeError wraps the message as {"error": message} with the given status.
  writeError(e, 409, "stale");
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.body, "{\"error\":\"stale\"}\n");
}

TEST(Respond, RenderSendsNothingOnFailure) {
  httpserver::Request r;
  httpserver::MakeRequest(r, "GET", "/app/");
  httpserver::Recorder bad;
  // The partial "<html>half" must not reach the client; failure yields a fixed plain-text 500 with
  // no error detail.
  render(bad, r, [](const httpserver::Request&, std::string& out) -> Status {
    out = "<html>half";
    return fail("tessel: unsafe URL");
  });
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(bad.body, "render unavailable\n");
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");

  httpserver::Recorder good;
  render(good, r, [](const httpserver::Request&, std::string& out) -> Status {
    out = "<html></html>";
    return {};
  });
  EXPECT_EQ(good.status(), 200);
  EXPECT_EQ(good.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(good.body, "<html></html>");
}

TEST(Respond, RandomIDAndBoundedError) {
  auto id = randomID(18);
  ASSERT_TRUE(id);
  // 18 random bytes encode to 24 characters, and two calls must differ.
  EXPECT_EQ(id->size(), 24u);
  EXPECT_NE(*id, *randomID(18));
  // The second argument supplies the random bytes, and its failure fails randomID.
  auto broken = randomID(18, [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); });
  EXPECT_FALSE(broken);

  std::string text;
  for (int i = 0; i < 200; ++i) text += "line\r\n\x7f\t";
  // 200 repeats of 8 bytes give 1600 bytes, cut to 512. Each control byte becomes one space, so
  // "line\r\n\x7f\t" turns into "line" and four spaces.
  auto b = boundedError(Error{text});
  EXPECT_EQ(b.size(), 512u);
  EXPECT_EQ(b.find_first_of(std::string_view("\r\n\x7f\t", 4)), std::string::npos);
  EXPECT_EQ(b.substr(0, 9), "line    l");
  EXPECT_EQ(boundedError(""), "");

  // A cut never leaves half a character: "é" (2 bytes) and "€" (3 bytes) straddling byte 512.
  struct Cut {
    std::size_t pad;
    std::string ch;
    std::size_t want;
  };
  // Pad 511 plus "é" spans bytes 511–512, so the cut falls back to 511. Pad 509 plus "€" fits in
  // bytes 509–511, so the cut stays at 512.
  for (const Cut& c : {Cut{511, "\xc3\xa9", 511}, Cut{510, "\xe2\x82\xac", 510}, Cut{511, "\xe2\x82\xac", 511},
                       Cut{509, "\xe2\x82\xac", 512}, Cut{510, "\xc3\xa9", 512}}) {
    std::string in = std::string(c.pad, 'x') + c.ch + "tail";
    EXPECT_EQ(boundedError(in), in.substr(0, c.want)) << c.pad << " + " << c.ch.size();
  }
  // Stray continuation bytes are not a character to protect: the cut stays at 512.
  EXPECT_EQ(boundedError(std::string(600, '\x80')).size(), 512u);
}

TEST(Respond, DecodeCredentialID) {
  std::string sixteen = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 zero bytes
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {sixteen, true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", false},              // padded
      {"AAAAAAAAAAAAAAAAAAAA+/A", false},               // standard alphabet
      {"AAAAAAAAAAAAAAAAAAAA", false},                  // 15 bytes
      {std::string(1366, 'A'), true},                   // 1,024 bytes
      {std::string(1367, 'A'), false},                  // 1,025 bytes, and too long
      {"AAAAAAAAAAAAAAAAAAAAAB", false},                // unused bits set: not canonical
      {"", false},
  };
  for (const auto& c : cases) {
    // Returns a pair rather than a Result; the bytes are empty whenever ok is false.
    auto [bytes, ok] = decodeCredentialID(c.text);
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 30) << " (" << c.text.size() << ")";
    if (!ok) {
      EXPECT_TRUE(bytes.empty());
    }
  }
  EXPECT_EQ(decodeCredentialID(sixteen).first, std::string(16, '\0'));
}

// The last path component, with an optional trailing slash, must be "sha256-" plus 64 hex
// characters. A wrong prefix or length means no digest is exposed. The right length with uppercase
// or non-hex characters is reported as invalid.
TEST(Respond, ReleaseDigest) {
  std::string hex64(64, 'a');
  struct Case {
    std::string path, want, error;
  };
  const Case cases[] = {
      {"/srv/app/releases/sha256-" + hex64, hex64, ""},
      {"/srv/app/releases/sha256-" + hex64 + "/", hex64, ""},
      {"sha256-" + std::string(64, 'F'), "", "release digest is invalid"},
      {"sha256-" + std::string(63, 'a') + "A", "", "release digest is invalid"},
      {"/r/sha256-" + std::string(63, 'a'), "", "release does not expose a content digest"},
      {"/r/sha512-" + hex64, "", "release does not expose a content digest"},
      {"/r/sha256-" + std::string(63, 'a') + "g", "", "release digest is invalid"},
      {"", "", "release does not expose a content digest"},
  };
  for (const auto& c : cases) {
    auto d = releaseDigest(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.path;
      EXPECT_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d) << c.path;
      EXPECT_EQ(d.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace vost::server
