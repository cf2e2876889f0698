/*
 * Checks the platform helpers one behaviour at a time: base64 and hex encoding, SHA-256 and HMAC
 * known answers, RFC 3339 and duration text, path cleaning, exclusive private file writes, strict
 * JSON decoding and raw member splitting, and command-line flag parsing. Each test builds its
 * inputs inline and compares against literal expected text, so an expectation changes only when
 * the helper's output format is meant to change. Only the file test touches the disk, and it works
 * inside a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "support/temp_dir.hpp"

using namespace vost;
using namespace std::chrono_literals;

TEST(Encoding, Base64Forms) {
  // The expected outputs show the two alphabets differ in their last two characters ('-' '_'
  // against '+' '/') and in padding, which only the standard form adds.
  EXPECT_EQ(encoding::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(encoding::base64("\xfb\xff"), "+/8=");
  EXPECT_EQ(*encoding::decode_base64url("-_8"), "\xfb\xff");
  EXPECT_EQ(*encoding::decode_base64("+/8="), "\xfb\xff");
  // Strict forms: padding, foreign alphabet and non-canonical trailing bits are refused.
  for (const char* bad : {"-_8=", "+/8", "-_9", "a"}) EXPECT_FALSE(encoding::decode_base64url(bad)) << bad;
  for (const char* bad : {"+/8", "-_8=", "+/9=", "===="}) EXPECT_FALSE(encoding::decode_base64(bad)) << bad;
  EXPECT_EQ(encoding::hex("\x01\xab"), "01ab");
  // A digest here is lowercase hex only: 64 uppercase letters are refused.
  EXPECT_TRUE(encoding::is_digest(std::string(64, 'a')));
  EXPECT_FALSE(encoding::is_digest(std::string(64, 'A')));
  EXPECT_TRUE(encoding::is_git_object_name(std::string(40, '0')));
  // A git object name must have exactly 40 characters, so one extra is refused.
  EXPECT_FALSE(encoding::is_git_object_name(std::string(41, '0')));
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  crypto::Sha256 h;
  h.update("a");
  h.update("bc");
  // Feeding the input in pieces must give the same digest as one call, so update only appends.
  EXPECT_EQ(h.finish_hex(), crypto::sha256_hex("abc"));
  EXPECT_EQ(encoding::hex(crypto::hmac_sha256_bytes("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(crypto::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abd"));
  // Inputs of different lengths compare unequal rather than comparing a prefix.
  EXPECT_FALSE(crypto::constant_time_equal("abc", "ab"));
}

TEST(Time, Rfc3339AndDurations) {
  Time t = from_unix_seconds(1787430424);
  EXPECT_EQ(timefmt::rfc3339(t), "2026-08-22T20:27:04Z");
  EXPECT_EQ(timefmt::rfc3339_nano(t + 500ms), "2026-08-22T20:27:04.5Z");
  EXPECT_EQ(timefmt::rfc3339_nano(t + 1ns), "2026-08-22T20:27:04.000000001Z");
  // A nonzero offset is folded into UTC: 22:27 at +02:00 is the same instant as 20:27Z.
  EXPECT_EQ(*timefmt::parse_rfc3339("2026-08-22T22:27:04.5+02:00"), t + 500ms);
  // Calendar checks are real: a day past the month's end is refused, not rolled over.
  EXPECT_FALSE(timefmt::parse_rfc3339("2026-02-30T00:00:00Z"));
  // A space in place of the 'T' separator is refused.
  EXPECT_FALSE(timefmt::parse_rfc3339("2026-08-22 20:27:04Z"));

  // The zero time reads as and prints from Time{}; other instants Time cannot hold are
  // refused instead of overflowing.
  struct Edge {
    const char* text;
    bool ok;
  } edges[] = {{"0001-01-01T00:00:00Z", true},        {"0001-01-01T01:00:00+01:00", true},
               {"0001-01-01T00:00:00.5Z", false},     {"0001-01-01T00:00:01Z", false},
               {"0000-01-01T00:00:00Z", false},       {"9999-12-31T23:59:59.999999999Z", false},
               {"1677-09-21T00:12:44Z", true},        {"1677-09-21T00:12:43Z", false},
               {"2262-04-11T23:47:15Z", true},        {"2262-04-11T23:47:17Z", false}};
  for (const auto& e : edges) {
    auto got = timefmt::parse_rfc3339(e.text);
    EXPECT_EQ(got.has_value(), e.ok) << e.text;
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrorKind::invalid)) << e.text;
    }
  }
  // Only the exact zero instant maps to Time{}; a half second or one second later is refused
  // because it falls outside what Time holds.
  EXPECT_EQ(*timefmt::parse_rfc3339("0001-01-01T00:00:00Z"), Time{});
  EXPECT_EQ(timefmt::rfc3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::rfc3339_nano(Time{}), "0001-01-01T00:00:00Z");
  // The earliest accepted instant survives a parse-and-print round trip unchanged.
  EXPECT_EQ(timefmt::rfc3339(*timefmt::parse_rfc3339("1677-09-21T00:12:44Z")), "1677-09-21T00:12:44Z");
  // Seconds beyond what Time holds clamp to Time::min and Time::max instead of wrapping.
  EXPECT_EQ(from_unix_seconds(-62135596800), Time::min());
  EXPECT_EQ(from_unix_seconds(253402300799), Time::max());
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{720h, "720h0m0s"}, {0ns, "0s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {90s, "1m30s"}, {-2s, "-2s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(timefmt::duration(c.d), c.text);
    // Each printed form must parse back to the same nanosecond count.
    EXPECT_EQ(*timefmt::parse_duration(c.text), c.d) << c.text;
  }
  // A bare number is refused because every duration needs a unit, and an unknown unit is refused
  // too.
  EXPECT_FALSE(timefmt::parse_duration("5"));
  EXPECT_FALSE(timefmt::parse_duration("5x"));
}

TEST(Files, CleanPaths) {
  struct {
    const char* path;
    bool clean;
  } cases[] = {{"/a/b", true}, {"/", true}, {"", false}, {"a/b", false}, {"/a//b", false},
               {"/a/./b", false}, {"/a/../b", false}, {"/a/", false}};
  // Only "/" may end in a slash; empty, relative, doubled, "." and ".." segments all count as
  // unclean.
  for (const auto& c : cases) EXPECT_EQ(files::is_clean_absolute(c.path), c.clean) << c.path;
  // The text variant also refuses control characters such as a tab inside a segment.
  EXPECT_FALSE(files::is_clean_absolute_text("/a\tb"));
  // Traced: "a//b" collapses to "a/b", "./" is dropped, and "c/.." cancels out, which leaves
  // "a/b".
  EXPECT_EQ(files::clean("a//b/./c/.."), "a/b");
  EXPECT_EQ(files::dir("/a/b"), "/a");
  // The parent of a top-level entry is the root itself, not an empty string.
  EXPECT_EQ(files::dir("/a"), "/");
}

TEST(Files, ExclusivePrivateWrite) {
  vost::testing::TempDir dir;
  std::string p = dir.file("secret");
  // The mode passed here sets the new file's permission bits, which examine reports back.
  ASSERT_TRUE(files::write_exclusive(p, "token", 0600));
  auto info = files::examine(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm, 0600u);
  EXPECT_EQ(*files::read_bounded(p, 100), "token");
  EXPECT_FALSE(files::write_exclusive(p, "again"));  // never replaces
  EXPECT_EQ(*files::read_bounded(p, 100), "token");
  // The five-byte file exceeds the three-byte bound, so the read fails instead of truncating.
  EXPECT_FALSE(files::read_bounded(p, 3));
  ASSERT_EQ(::symlink(p.c_str(), dir.file("link").c_str()), 0);
  // examine looks at the link itself rather than its target.
  EXPECT_TRUE(files::examine(dir.file("link"))->symlink);
  // Writing through a symlink is refused even though the target's name is free of other files.
  EXPECT_FALSE(files::write_exclusive(dir.file("link"), "x"));
}

TEST(Json, StrictDecoding) {
  // Trailing whitespace is allowed, but any other token after the value is refused.
  EXPECT_EQ(json::parse(R"({"a":1} x)").error().message, "trailing data");
  EXPECT_TRUE(json::parse("{\"a\":1} \n"));
  EXPECT_FALSE(json::parse(""));
  std::string deep(100, '[');
  // One hundred levels of nesting exceeds the parser's depth limit.
  EXPECT_FALSE(json::parse(deep + std::string(100, ']')));
  auto v = json::parse(R"({"name":"x","n":3,"extra":true})");
  json::Fields f(v->as_object());
  std::string name;
  std::int64_t n = 0;
  ASSERT_TRUE(f.text("name", name));
  ASSERT_TRUE(f.integer("n", n));
  // finish reports the first field that no accessor consumed.
  EXPECT_EQ(f.finish().error().message, "unknown field \"extra\"");
  std::string wrong;
  // The same Fields object still answers after finish; a type mismatch names both the expected and
  // the found type.
  EXPECT_EQ(f.text("n", wrong).error().message, "field \"n\" must be a string, not an integer");
}

TEST(Json, EncodingForms) {
  EXPECT_EQ(json::html_safe(R"({"a":"<b>&"})"), R"({"a":"\u003cb\u003e\u0026"})");
  // Whitespace outside strings is dropped, while number tokens keep their written form (1.50 and
  // 2e3 are not normalised).
  EXPECT_EQ(*json::compact("{ \"a\" : [1.50, 2e3],\n \"b\":\"x y\" }"), R"({"a":[1.50,2e3],"b":"x y"})");
  boost::json::object o;
  o["z"] = 1;
  o["a"] = 2;
  // Encoding keeps insertion order, not key order.
  EXPECT_EQ(json::encode(o), R"({"z":1,"a":2})");
}

TEST(Json, RawMembersKeepTokens) {
  // The nested value contains a "}" inside a string, which must not end the object early.
  auto m = json::members(" {\"a\" : 1.50 ,\"b\":{\"x\":[1, \"}\"]},\"c\\u0041\":\"\\u003c\",\"a\":null} ");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "a");
  EXPECT_EQ((*m)[0].value, "1.50");
  EXPECT_EQ((*m)[1].value, "{\"x\":[1, \"}\"]}");
  EXPECT_EQ((*m)[2].key, "cA") << "keys are decoded";
  EXPECT_EQ((*m)[2].value, "\"\\u003c\"") << "values are not";
  EXPECT_EQ((*m)[3].value, "null") << "a repeated key is kept";
  EXPECT_TRUE(json::members("{}")->empty());
  // Arrays, scalars, missing values, trailing values and empty input are all refused.
  for (auto bad : {"[]", "\"x\"", "{\"a\":}", "{\"a\":1} 2", ""}) EXPECT_FALSE(json::members(bad)) << bad;
}

TEST(Flags, Parsing) {
  std::string config;
  std::vector<std::string> labels;
  flags::FlagSet fs("test");
  fs.text("config", &config, "/etc/default.json", "configuration");
  fs.repeated("label", &labels, "labels");
  std::ostringstream err;
  // Parsing stops at the first non-flag argument, so "-config /y" after "rest" is returned
  // untouched.
  std::vector<std::string> args{"-config=/x", "-label", "a", "-label", "b", "rest", "-config", "/y"};
  auto rest = fs.parse(args, err);
  ASSERT_TRUE(rest);
  EXPECT_EQ(config, "/x");
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));
  // The later "-config" does not override "/x" because it lies after the stop point.
  EXPECT_EQ(*rest, (std::vector<std::string>{"rest", "-config", "/y"}));

  flags::FlagSet bad("test");
  bad.text("config", &config, "", "configuration");
  std::ostringstream err2;
  std::vector<std::string> unknown{"-nope"};
  EXPECT_EQ(bad.parse(unknown, err2).error().message, "flag provided but not defined: -nope");
  // An unknown flag also writes usage listing the defined flags to the error stream.
  EXPECT_NE(err2.str().find("-config"), std::string::npos);
  std::vector<std::string> missing{"-config"};
  EXPECT_EQ(bad.parse(missing, err2).error().message, "flag needs an argument: -config");
}
