/*
 * Tests the JSON re-indenter. Its output uses two-space indentation and copies every token byte
 * for byte, and indenting that output again changes nothing. HTML-safe escaping and a final
 * newline are added only when asked for. Anything that is not exactly one valid value, or that
 * nests deeper than the depth limit, is refused as invalid.
 */
#include "platform/json_indent.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vost;

TEST(JsonIndent, LayoutKeepsTokens) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.0", "1.0"},
      {" \n\"a\"\t ", "\"a\""},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{\"a\":{},\"b\":[ ]}", "{\n  \"a\": {},\n  \"b\": []\n}"},
      // Numbers and escapes are copied as written, never re-encoded.
      {"[1.0, -0, 1E+2, 12345678901234567890, \"\\u00e9\\/\\n\", true, null]",
       "[\n  1.0,\n  -0,\n  1E+2,\n  12345678901234567890,\n  \"\\u00e9\\/\\n\",\n  true,\n  null\n]"},
      // White space inside strings, and brackets or commas there, are not layout.
      {"{\"k {,}\" : \" x : [ \"}", "{\n  \"k {,}\": \" x : [ \"\n}"},
      {"{\"a\":[{\"b\":1},[2,[]]],\"c\":\"<&>\"}",
       "{\n  \"a\": [\n    {\n      \"b\": 1\n    },\n    [\n      2,\n      []\n    ]\n  ],\n  \"c\": \"<&>\"\n}"},
  };
  for (const auto& c : cases) {
    auto got = json::indent(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.in;
    // Indenting the output again changes nothing.
    EXPECT_EQ(*json::indent(*got), *got) << c.in;
  }
}

TEST(JsonIndent, HtmlSafeAndFinalNewline) {
  json::IndentOptions opt;
  opt.html_safe = true;
  opt.final_newline = true;
  auto got = json::indent("{\"a<b>\":\"x&y\\\"<\\u003c\xe2\x80\xa8\"}", opt);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "{\n  \"a\\u003cb\\u003e\": \"x\\u0026y\\\"\\u003c\\u003c\\u2028\"\n}\n");
  // Without the options the same characters pass through unchanged and no final newline is added.
  EXPECT_EQ(*json::indent("{\"a<b>\":\"x&y\"}"), "{\n  \"a<b>\": \"x&y\"\n}");
}

TEST(JsonIndent, RefusesWhatIsNotOneValue) {
  const char* bad[] = {
      "",          "  ",        "{\"a\":1} {}", "1 2",          "[1,]",       "{\"a\":1,}", "// c\n1",
      "{'a':1}",   "[1",        "\"\xff\"",     "\"a\nb\"",     "01",         "NaN",        "{\"a\"}",
  };
  for (const char* in : bad) {
    auto got = json::indent(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(got.error().is(ErrorKind::invalid)) << in;
  }
  json::IndentOptions shallow;
  // A depth of 2 admits an array inside an array, and a third level of nesting is refused.
  shallow.max_depth = 2;
  EXPECT_TRUE(json::indent("[[1]]", shallow));
  EXPECT_FALSE(json::indent("[[[1]]]", shallow));
  EXPECT_FALSE(json::indent(std::string(100, '[') + std::string(100, ']')));  // default depth limit
}
