/*
 * Tests two reply helpers. RawMember returns a member's value text exactly as written in a JSON
 * object: the last duplicate wins, keys compare by their decoded text, an absent key gives an
 * empty string, and a document that is not an object fails. Quote escapes like a Go quoted string,
 * writing control bytes and bytes that are not valid UTF-8 as \x escapes.
 */
#include "host/replies.hpp"

#include <gtest/gtest.h>

namespace vost::host {
namespace {

TEST(RawMember, FindsTheValueAsWritten) {
  struct Case {
    std::string doc, key;
    std::string want;
  } cases[] = {
      {R"({"a":1,"b":{"c":"}"},"d":[1,{"e":"\"]"}]})", "b", R"({"c":"}"})"},
      {R"({"a":1,"b":{"c":"}"},"d":[1,{"e":"\"]"}]})", "d", R"([1,{"e":"\"]"}])"},
      {" { \"a\" :\t-1.50e+3 , \"b\" : true }", "a", "-1.50e+3"},
      {R"({"a":"x","a":"y"})", "a", R"("y")"},  // the last one, as decoders keep
      {R"({"\u0061":null})", "a", "null"},     // keys compare by their decoded text
      {R"({"a":{}})", "b", ""},
      {"{}", "a", ""},
  };
  // An absent key, even inside a nested empty object, still succeeds with an empty value; only the
  // two non-object documents after the loop fail.
  for (const auto& c : cases) {
    auto r = RawMember(c.doc, c.key);
    ASSERT_TRUE(r) << c.doc;
    EXPECT_EQ(*r, c.want) << c.doc;
  }
  EXPECT_FALSE(RawMember("[1]", "a"));
  EXPECT_FALSE(RawMember("\"a\"", "a"));
}

TEST(Quote, EscapesLikeAGoString) {
  EXPECT_EQ(Quote("settled"), "\"settled\"");
  EXPECT_EQ(Quote("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), "\"\\x00\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // A lone lead byte is escaped, while the complete two-byte sequence on the line above passes
  // through unchanged.
  EXPECT_EQ(Quote("bad\xc3"), "\"bad\\xc3\"");
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // an encoded surrogate is not UTF-8
}

}  // namespace
}  // namespace vost::host
