/*
 * Tests the four escaping writers through one harness. written() runs a writer into a fresh
 * StringWriter and returns either the text or the writer's error. The text, rcdata, attr and url
 * shims give the overloaded writers one function-pointer type so tables can loop over them. The
 * tables pin down UTF-8 repair, entity escaping, URL scheme filtering and trimming, trusted
 * wrappers, conversion of non-string values, and how short, failing or null sinks are reported.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tessel/write.hpp"

namespace vost::tessel {
namespace {

// The UTF-8 bytes of U+FFFD, which the writers put in place of invalid sequences and NUL.
const std::string kFFFD = "\xEF\xBF\xBD";

// The error is passed back unchanged so tests can compare its message and kind; on success, take()
// moves the buffer out.
Result<std::string> written(Status (*writer)(Writer*, const std::string&), const std::string& value) {
  StringWriter w;
  if (auto s = writer(&w, value); !s) return std::unexpected(s.error());
  return w.take();
}
// Plain functions fix the std::string overload, because a function pointer cannot name an
// overloaded writer directly.
Status text(Writer* w, const std::string& v) { return WriteText(w, v); }
Status rcdata(Writer* w, const std::string& v) { return WriteRCDATA(w, v); }
Status attr(Writer* w, const std::string& v) { return WriteAttr(w, v); }
Status url(Writer* w, const std::string& v) { return WriteURL(w, v); }

// All three non-URL writers escape the same way: &, <, >, " and ' become entities. Malformed UTF-8
// is repaired first, and a run of adjacent invalid bytes becomes one replacement. NUL and a
// genuine U+FFFD each stand alone, so \xFF followed by NUL gives two replacements.
TEST(Writers, NormaliseAndEscapeTextAttributesAndRCDATA) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(<a href='x'>&")", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), "a" + kFFFD + "b"},
      {"a\xFF\xFE" "b", "a" + kFFFD + "b"},             // one replacement per run
      {"\xFF" "a\xFF", kFFFD + "a" + kFFFD},
      {"x\xE2\x82", "x" + kFFFD},                        // truncated sequence
      {"\xED\xA0\x80", kFFFD},                           // surrogate
      {"\xC0\xAF", kFFFD},                               // overlong
      {"\xF4\x90\x80\x80", kFFFD},                       // above U+10FFFF
      {"\xFF" + kFFFD, kFFFD + kFFFD},                   // a real U+FFFD is not merged
      {std::string("\xFF\0", 2), kFFFD + kFFFD},         // NUL is its own replacement
  };
  for (const auto& c : cases) {
    // Running every case through every writer makes any divergence between them fail here.
    for (auto writer : {text, rcdata, attr}) {
      auto got = written(writer, c.in);
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

// A colon before any /, ? or # starts a scheme, compared case-insensitively but written as given.
// https, mailto and tel pass, while javascript, data and x are refused. An empty or malformed
// scheme, or a leading NUL, is refused as ambiguous. Leading and trailing whitespace, byte-order
// marks and Unicode spaces are trimmed first. After trimming, C0 controls and DEL are refused, but
// C1 characters inside the URL are kept. Input that trims to nothing writes nothing and succeeds.
TEST(Writers, URLCanonicalisationTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // written text, or nothing when refused
    std::string error;
  } cases[] = {
      {"javascript:alert(1)", std::nullopt, R"(tessel: unsafe URL: scheme "javascript" is not allowed)"},
      {"JavaScript:alert(1)", std::nullopt, R"(tessel: unsafe URL: scheme "javascript" is not allowed)"},
      {"data:text/html,<b>", std::nullopt, R"(tessel: unsafe URL: scheme "data" is not allowed)"},
      {"x:y", std::nullopt, R"(tessel: unsafe URL: scheme "x" is not allowed)"},
      {"HTTPS://Example.com/A", "HTTPS://Example.com/A", ""},
      {"mailto:ops@example.com", "mailto:ops@example.com", ""},
      {"tel:+15551234", "tel:+15551234", ""},
      {"/app/targets/a:b/", "/app/targets/a:b/", ""},
      {"?next=javascript:x", "?next=javascript:x", ""},
      {"#frag:x", "#frag:x", ""},
      {"a/b:c", "a/b:c", ""},
      {"relative", "relative", ""},
      {":foo", std::nullopt, "tessel: unsafe URL: ambiguous scheme syntax"},
      {"1http://x", std::nullopt, "tessel: unsafe URL: ambiguous scheme syntax"},
      {"ht tp://x", std::nullopt, "tessel: unsafe URL: ambiguous scheme syntax"},
      {std::string("\0javascript:x", 13), std::nullopt, "tessel: unsafe URL: ambiguous scheme syntax"},
      {"http://a\tb", std::nullopt, "tessel: unsafe URL: control characters are not allowed"},
      {"java\nscript:x", std::nullopt, "tessel: unsafe URL: control characters are not allowed"},
      {"http://a\x7F", std::nullopt, "tessel: unsafe URL: control characters are not allowed"},
      {" \t\xEF\xBB\xBFhttps://x/\r\n ", "https://x/", ""},
      {"\xE2\x80\x83mailto:a@b\xE3\x80\x80\xC2\x85", "mailto:a@b", ""},
      {"http://a\xC2\x80" "b", "http://a\xC2\x80" "b", ""},  // C1 inside passes
      {"https://x/?a=<b>&c=\"'", "https://x/?a=&lt;b&gt;&amp;c=&#34;&#39;", ""},
      {"", "", ""},
      {" \xEF\xBB\xBF ", "", ""},
  };
  for (const auto& c : cases) {
    auto got = written(url, c.in);
    // When out is present, the URL must be accepted and written escaped; otherwise the exact
    // message and the invalid kind are checked.
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.error) << c.in;
      EXPECT_TRUE(got.error().is(ErrorKind::invalid));
    }
  }
}

// WriteURL validates before writing, so after a refusal the attribute prefix is still the last
// thing in the buffer.
TEST(Writers, RefusedURLWritesNothing) {
  StringWriter w;
  ASSERT_TRUE(WriteString(&w, "<a href=\""));
  EXPECT_FALSE(WriteURL(&w, std::string("javascript:alert(1)")));
  EXPECT_EQ(w.str(), "<a href=\"");
}

// The message grows with what is known: bare, then a reason after a colon. With a scheme and no
// reason, it names the scheme and escapes the quote inside it.
TEST(Writers, URLSafetyErrorForms) {
  EXPECT_EQ(URLSafetyError{}.Message(), "tessel: unsafe URL");
  EXPECT_EQ((URLSafetyError{"", "why"}).Message(), "tessel: unsafe URL: why");
  EXPECT_EQ((URLSafetyError{"a\"b", ""}).Message(), R"(tessel: unsafe URL: scheme "a\"b" is not allowed)");
  EXPECT_EQ(URLSafetyError{}.ToError().message, ErrUnsafeURL().message);
  EXPECT_TRUE(URLSafetyError{}.ToError().is(ErrorKind::invalid));
}

// TrustedHTML skips escaping only in WriteText; RCDATA and attribute contexts still escape it.
// TrustedURL skips the scheme check, yet its NUL is still replaced and its quotes entity-escaped.
TEST(Writers, TrustedWrappers) {
  const TrustedHTML markup("<b>bold</b>");
  StringWriter w;
  ASSERT_TRUE(WriteText(&w, markup));
  ASSERT_TRUE(WriteRCDATA(&w, markup));
  ASSERT_TRUE(WriteAttr(&w, markup));
  EXPECT_EQ(w.str(), "<b>bold</b>&lt;b&gt;bold&lt;/b&gt;&lt;b&gt;bold&lt;/b&gt;");

  StringWriter u;
  ASSERT_TRUE(WriteURL(&u, TrustedURL(std::string("javascript:x(\"\0\")", 17))));
  EXPECT_EQ(u.str(), "javascript:x(&#34;" + kFFFD + "&#34;)");
}

// Non-string values are converted before escaping. Numbers and bool print plainly, an Error uses
// its message, a type with String() uses that result, and TrustedCSS is escaped like ordinary
// text.
TEST(Writers, TextConversion) {
  struct Named {
    std::string String() const { return "<named>"; }
  };
  StringWriter w;
  ASSERT_TRUE(WriteText(&w, 42));
  ASSERT_TRUE(WriteText(&w, -7L));
  ASSERT_TRUE(WriteText(&w, true));
  ASSERT_TRUE(WriteText(&w, 1.5));
  ASSERT_TRUE(WriteText(&w, Error{"a < b"}));
  ASSERT_TRUE(WriteText(&w, Named{}));
  ASSERT_TRUE(WriteText(&w, TrustedCSS("x<y")));
  EXPECT_EQ(w.str(), "42-7true1.5a &lt; b&lt;named&gt;x&lt;y");
}

// Reports half of each chunk as written, so the writers must turn a short count into the error
// "short write".
class ShortWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size() / 2; }
};
class FailingWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view) override { return std::unexpected(Error{"disk full"}); }
};

// Every writer reports a short count as "short write", passes a sink's own error through
// unchanged, and refuses a null writer before writing anything.
TEST(Writers, WriterFailures) {
  ShortWriter short_writer;
  FailingWriter failing;
  for (auto writer : {text, rcdata, attr, url}) {
    EXPECT_EQ(writer(&short_writer, "https://x").error().message, "short write");
    EXPECT_EQ(writer(&failing, "https://x").error().message, "disk full");
    EXPECT_EQ(writer(nullptr, "https://x").error().message, ErrNilWriter().message);
  }
  EXPECT_EQ(WriteString(nullptr, "x").error().message, "tessel: nil writer");
}

}  // namespace
}  // namespace vost::tessel
