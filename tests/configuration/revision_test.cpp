// Configuration revisions: the exact canonical bytes the digest covers, the staging form, every
// validation rule with its message, and the forms the store keeps.
#include "configuration/revision.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "configuration/fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/json_indent.hpp"

namespace vost::configuration {
namespace {

using testing::kWebSpec;
using testing::web_policy;
using testing::web_target;

// Sixty lowercase-hex characters are a well-formed base digest; the "upper-case base" case shows
// that 64 'A' characters are refused as an identity error.
const std::string kBase(64, 'a');

Document web_document() {
  return Document{kSchemaVersion,
                  "web-prod",
                  kBase,
                  kWebSpec,
                  {{"WORKERS", " 4 "}, {"LOG_LEVEL", "\"info\""}, {"GREETING", R"("a\u003cb")"}},
                  {"database-url"}};
}

// The canonical bytes are compact JSON with a fixed key order. The service spec comes out
// compacted, and each raw environment value comes out as its parsed JSON: " 4 " becomes the number
// 4 and "\"info\"" becomes "info".
TEST(Canonical, ExactBytesDigestAndStagingForm) {
  const std::string expected =
      R"({"schema_version":1,"target_id":"web-prod","base_configuration_sha256":")" + kBase +
      R"(","service_spec":{"schema_version":2,"service":{"name":"web"},"build":{},"deployment":{"failure_policy":"forward_only"}},)"
      R"("environment":{"GREETING":"a\u003cb","LOG_LEVEL":"info","WORKERS":4},"secret_references":["database-url"]})";
  Document d = web_document();
  EXPECT_EQ(Canonical(d).value(), expected);

  // Build validates against the fixture policy and target before computing anything; on success
  // Digest is the SHA-256 hex of the canonical bytes, as the next assertion checks.
  auto r = Build(web_policy(), web_target(), d.BaseDigest, d.ServiceSpec, d.Environment, d.SecretReferences);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Digest, crypto::sha256_hex(expected));

  // White space inside raw values does not change the digest.
  auto spaced = Build(web_policy(), web_target(), d.BaseDigest, "\n" + *json::indent(kWebSpec) + "\n",
                      {{"LOG_LEVEL", " \"info\"\n"}, {"WORKERS", "4"}, {"GREETING", R"( "a\u003cb" )"}},
                      d.SecretReferences);
  // The spec is re-indented with a newline before and after, the values are padded, and the
  // entries are given in a different order; canonicalisation removes all of these differences.
  ASSERT_TRUE(spaced) << spaced.error().message;
  // Equal digests show that only the JSON values count, never the whitespace or the order in which
  // the entries were supplied.
  EXPECT_EQ(spaced->Digest, r->Digest);

  // The staging and export form: indented, tokens as written, one final line feed.
  auto staged = JSON(*r).value();
  // The staged form wraps the document under "document", indents by two spaces, puts
  // configuration_sha256 last and ends with one line feed.
  EXPECT_TRUE(staged.starts_with("{\n  \"document\": {\n    \"schema_version\": 1,\n")) << staged;
  EXPECT_TRUE(staged.ends_with("\n  \"configuration_sha256\": \"" + r->Digest + "\"\n}\n")) << staged;
  // Indenting does not re-encode strings either: the escape survives in the staged text.
  EXPECT_NE(staged.find(R"("GREETING": "a\u003cb")"), std::string::npos) << staged;
  // Compacting the staged text gives back exactly the digested bytes inside the wrapper, so the
  // document member can be checked against configuration_sha256.
  EXPECT_EQ(*json::compact(staged), "{\"document\":" + expected + ",\"configuration_sha256\":\"" + r->Digest + "\"}");

  // Empty optional parts: no base key, an empty object, null references.
  Document bare{kSchemaVersion, "web-prod", "", "{\"a\":1}", {}, {}};
  // Canonical accepts a spec without the shape that Validate requires. An empty base digest drops
  // the base key altogether, an empty map gives {}, and an empty reference list gives null rather
  // than [].
  EXPECT_EQ(Canonical(bare).value(),
            R"({"schema_version":1,"target_id":"web-prod","service_spec":{"a":1},"environment":{},"secret_references":null})");
}

// Each case is one mutation of fresh fixture copies plus the message Validate must return.
struct Case {
  std::string name;
  std::function<void(Document&, inventory::ConfigurationPolicy&, inventory::Target&)> change;
  std::string error;  // empty: valid
};

TEST(Validate, RulesAndMessages) {
  const std::string identity = "configuration revision identity is invalid";
  const std::string spec_invalid = "Vost service specification is invalid";
  const std::string shape = "Vost service specification shape is invalid";
  const std::string mismatch = "Vost service specification service does not match target";
  const std::string limits = "configuration revision exceeds field limits";
  // The result replaces the whole service spec text; the document, policy and target otherwise
  // stay as the fixture gives them.
  auto spec = [](std::string s) { return [s](Document& d, auto&, auto&) { d.ServiceSpec = s; }; };
  // The result sets or overwrites one raw environment value, leaving the other fixture keys in
  // place.
  auto env = [](std::string key, std::string raw) {
    return [key, raw](Document& d, auto&, auto&) { d.Environment[key] = raw; };
  };
  // The same message covers three cases: an undeclared key, a raw value that is not JSON ("+5")
  // and a raw value over the byte cap.
  auto not_declared = [](std::string key) { return "environment key " + key + " is not declared or is invalid"; };

  std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, ""},
      {"schema", [](Document& d, auto&, auto&) { d.SchemaVersion = 2; }, identity},
      {"other target", [](Document& d, auto&, auto&) { d.TargetID = "api-dev"; }, identity},
      {"other policy", [](auto&, auto&, inventory::Target& t) { t.configuration_policy = "other"; }, identity},
      {"upper-case base", [](Document& d, auto&, auto&) { d.BaseDigest = std::string(64, 'A'); }, identity},
      {"empty spec", spec(""), spec_invalid},
      {"broken spec", spec("{\"schema_version\":2"), spec_invalid},
      {"huge spec", spec("\"" + std::string(kMaxServiceSpecBytes, 'x') + "\""), spec_invalid},
      {"spec not an object", spec("[]"), shape},
      {"spec extra key", spec(R"({"schema_version":2,"service":{"name":"web"},"build":{},"deployment":{},"x":1})"), shape},
      {"spec schema 3", spec(R"({"schema_version":3,"service":{"name":"web"},"build":{},"deployment":{}})"), shape},
      {"spec without build", spec(R"({"schema_version":2,"service":{"name":"web"},"deployment":{}})"), shape},
      {"spec service text", spec(R"({"schema_version":2,"service":"web","build":{},"deployment":{}})"), shape},
      {"spec other service", spec(R"({"schema_version":2,"service":{"name":"api"},"build":{},"deployment":{}})"), mismatch},
      {"spec unnamed service", spec(R"({"schema_version":2,"build":{},"deployment":{}})"), mismatch},
      {"129 entries",
       [](Document& d, auto&, auto&) {
         // The fixture's three keys plus K0 through K128 make 132 entries.
         for (int i = 0; i < 129; ++i) d.Environment["K" + std::to_string(i)] = "1";
       },
       limits},
      {"65 references",
       [](Document& d, auto&, auto&) { d.SecretReferences.assign(65, "database-url"); }, limits},
      {"undeclared key", env("NOPE", "1"), not_declared("NOPE")},
      {"raw value not JSON", env("WORKERS", "+5"), not_declared("WORKERS")},
      {"raw value past 4096 bytes", env("GREETING", "\"ab\"" + std::string(4093, ' ')), not_declared("GREETING")},
      {"string too long", env("GREETING", "\"hello!\""), "environment key GREETING: must be a bounded single-line string"},
      {"escapes count decoded", env("GREETING", R"("\u003c\u003c\u003c\u0026\u003e")"), ""},
      {"string with line feed", env("GREETING", R"("a\nb")"), "environment key GREETING: must be a bounded single-line string"},
      {"string with NUL", env("GREETING", R"("a\u0000")"), "environment key GREETING: must be a bounded single-line string"},
      {"number for string", env("LOG_LEVEL", "5"), "environment key LOG_LEVEL: must be a bounded single-line string"},
      {"not an accepted value", env("LOG_LEVEL", "\"trace\""), "environment key LOG_LEVEL: is not one of the accepted values"},
      {"integer with fraction", env("WORKERS", "1.0"), "environment key WORKERS: must be an integer"},
      {"integer with exponent", env("WORKERS", "1e3"), "environment key WORKERS: must be an integer"},
      {"integer past 64 bits", env("WORKERS", "9223372036854775808"), "environment key WORKERS: must be an integer"},
      {"smallest integer", env("WORKERS", "-9223372036854775808"), ""},
      {"boolean as text", env("DEBUG", "\"true\""), "environment key DEBUG: must be a boolean"},
      {"boolean", env("DEBUG", "false"), ""},
      {"accepted integer and boolean values",
       [](Document& d, inventory::ConfigurationPolicy& p, auto&) {
         // These indexes reach into the fixture policy's environment list; the messages show that
         // index 2 declares WORKERS and index 3 declares DEBUG. Allowed values are written as text
         // even for integer and boolean keys.
         p.environment[2].allowed_values = {"10"};
         p.environment[3].allowed_values = {"true"};
         d.Environment["WORKERS"] = "10";
         d.Environment["DEBUG"] = "false";
       },
       "environment key DEBUG: is not one of the accepted values"},
      {"unsupported type",
       [](Document& d, inventory::ConfigurationPolicy& p, auto&) {
         // A declared type that Validate does not know refuses even a well-formed integer raw
         // value.
         p.environment[2].type = "float";
         d.Environment["WORKERS"] = "1";
       },
       "environment key WORKERS: has an unsupported type"},
      {"required absent", [](Document& d, auto&, auto&) { d.Environment.erase("LOG_LEVEL"); },
       "required environment key LOG_LEVEL is absent"},
      {"undeclared reference", [](Document& d, auto&, auto&) { d.SecretReferences = {"other"}; },
       "configuration secret reference is undeclared or duplicated"},
      {"repeated reference", [](Document& d, auto&, auto&) { d.SecretReferences = {"api-key", "api-key"}; },
       "configuration secret reference is undeclared or duplicated"},
  };
  // Each case starts from freshly built fixtures, so no mutation carries over into the next case.
  for (const auto& c : cases) {
    Document d = web_document();
    auto policy = web_policy();
    auto target = web_target();
    c.change(d, policy, target);
    auto st = Validate(d, policy, target);
    // A success is shown as an empty string, so valid cases compare against an empty expected
    // message.
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.name;
    if (!st) {
      // Every refusal, whatever its message, carries the invalid error kind.
      EXPECT_TRUE(st.error().is(ErrorKind::invalid)) << c.name;
    }
  }
}

// 128 declared values of 2,100 bytes each are valid one by one but make an environment the
// store would refuse: nothing may reach the host then.
TEST(Validate, EnvironmentWithinTheStoreBound) {
  // Each added string key is valid on its own: 2100 characters plus quotes is 2102 raw bytes,
  // under the 4096 cap. Together with LOG_LEVEL the environment has 128 entries.
  auto policy = web_policy();
  std::map<std::string, std::string> environment{{"LOG_LEVEL", "\"info\""}};
  for (int i = 0; i < 127; ++i) {
    std::string key = "V" + std::to_string(i);
    policy.environment.push_back({.key = key, .type = "string"});
    environment[key] = "\"" + std::string(2100, 'x') + "\"";
  }
  // 127 × 2102 is about 267,000 bytes of values. The aggregate check refuses this in Build itself,
  // so no digest is ever made for it.
  auto r = Build(policy, web_target(), "", kWebSpec, environment, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "configuration revision exceeds field limits");

  // Removing V100 through V126 leaves 100 values, about 210,000 bytes, which Build accepts.
  for (int i = 100; i < 127; ++i) environment.erase("V" + std::to_string(i));  // within the bound
  EXPECT_TRUE(Build(policy, web_target(), "", kWebSpec, environment, {}));
}

TEST(StoredForms, RoundTripAndRefusals) {
  Document d = web_document();
  // The stored environment is the canonical environment object, with the same bytes as in the
  // digest.
  auto environment = EnvironmentJSON(d).value();
  EXPECT_EQ(environment, R"({"GREETING":"a\u003cb","LOG_LEVEL":"info","WORKERS":4})");
  auto decoded = DecodeEnvironment(environment).value();
  // Decoding gives canonical raw texts, not the originals: WORKERS comes back as "4" rather than "
  // 4 ".
  EXPECT_EQ(decoded, (std::map<std::string, std::string>{{"GREETING", R"("a\u003cb")"}, {"LOG_LEVEL", "\"info\""}, {"WORKERS", "4"}}));
  EXPECT_EQ(SecretReferencesJSON(d), R"(["database-url"])");
  EXPECT_EQ(DecodeSecretReferences(R"(["database-url","api-key"])").value(),
            (std::vector<std::string>{"database-url", "api-key"}));
  // "null" decodes to an empty list, matching what an empty list encodes to on the next line.
  EXPECT_TRUE(DecodeSecretReferences("null").value().empty());
  EXPECT_EQ(SecretReferencesJSON(Document{}), "null");

  // A stored environment must be one JSON object with unique keys; null, unlike for references, is
  // refused, and so are truncated and empty text.
  for (auto bad : {"[]", "null", R"({"A":1,"A":2})", "{", ""}) EXPECT_FALSE(DecodeEnvironment(bad)) << bad;
  // A stored reference list must be null or an array of strings only.
  for (auto bad : {"{}", "[1]", R"(["a",null])", "\"a\""}) EXPECT_FALSE(DecodeSecretReferences(bad)) << bad;
}

}  // namespace
}  // namespace vost::configuration
