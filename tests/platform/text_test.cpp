/*
 * Checks the ASCII text helpers used for HTTP header handling: whitespace trimming, ASCII-only
 * case folding, token validation and media-type parsing. Each case lists input and expected
 * output; a null expectation means media_type must refuse the input.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace vost::text {
namespace {

TEST(Text, TrimAndFold) {
  EXPECT_EQ(trim_space(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(trim_space(" \t "), "");
  // \r and \n stay because only space and tab are optional whitespace here.
  EXPECT_EQ(trim_ows(" \ta\r\n\t "), "a\r\n");  // only space and tab
  EXPECT_EQ(lower("ABC-xyz_\xc3\x89"), "abc-xyz_\xc3\x89");  // ASCII only
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  // Strings of different lengths are never equal, even when one is a prefix.
  EXPECT_FALSE(iequals("a", "ab"));
}

TEST(Text, Tokens) {
  // These are the HTTP token characters; any separator, space, control or non-ASCII byte
  // disqualifies a string.
  EXPECT_TRUE(is_token("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view bad : {"", "a b", "a/b", "a\"", "a;", "a=", "a@", "a\x7f", "\xc3\xa9"})
    EXPECT_FALSE(is_token(bad)) << bad;
}

TEST(Text, MediaType) {
  const std::pair<const char*, const char*> cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=UTF-8", "application/json"},
      {"text/plain;charset=\"utf-8\"", "text/plain"},
      {" text/html ; a=1 ; b=\"x;y\"", "text/html"},
      {"text/html; a=\"q\\\"x\"", "text/html"},
      {"text/html;", "text/html"},
      {"", nullptr},
      {"json", nullptr},
      {"/json", nullptr},
      {"text/", nullptr},
      {"text/html; a", nullptr},
      {"text/html; a=", nullptr},
      {"text/html; a=1; a=2", nullptr},
      {"text/html; A=1; a=2", nullptr},
      {"text/html; a=\"open", nullptr},
      {"text/html; a=1 b", nullptr},
      {"te xt/html", nullptr},
      {"text/html/x", nullptr},
  };
  // Accepted inputs come back as the lowercased type/subtype with parameters dropped, but
  // parameters are still checked: each needs a name and value, quoted values must close and may
  // escape quotes, and a name repeated in any case is refused.
  for (auto [in, want] : cases) {
    auto got = media_type(in);
    if (want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, want) << in;
    } else {
      EXPECT_FALSE(got) << in;
    }
  }
}

}  // namespace
}  // namespace vost::text
