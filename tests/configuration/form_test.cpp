// The configuration form: which fields it may carry, and how values become raw JSON.
#include "configuration/form.hpp"

#include <gtest/gtest.h>

#include "configuration/fixture.hpp"

namespace vost::configuration {
namespace {

using testing::web_policy;

// Allowed fields are csrf, base_digest, "environment_" plus a declared key, and "secret_" plus a
// declared reference, each at most once. Every breach gets the same message.
TEST(ConfigurationForm, DeclaredFieldsOnlyEachOnce) {
  const std::string undeclared = "configuration contains undeclared fields";
  struct Case {
    FormFields fields;
    bool ok;
  };
  // The cases refuse an undeclared key, an undeclared reference, an empty key after the prefix,
  // and a key without its prefix. A field sent twice is also refused, even when both values are
  // equal.
  std::vector<Case> cases = {
      {{}, true},
      {{{"csrf", "t"}, {"base_digest", "d"}, {"environment_LOG_LEVEL", "info"}, {"environment_WORKERS", ""},
        {"secret_api-key", "selected"}},
       true},
      {{{"environment_NOPE", "1"}}, false},
      {{{"secret_other", "selected"}}, false},
      {{{"environment_", ""}}, false},
      {{{"LOG_LEVEL", "info"}}, false},
      {{{"csrf", "a"}, {"csrf", "a"}}, false},
      {{{"environment_DEBUG", "true"}, {"environment_DEBUG", "false"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto st = CheckFormFields(web_policy(), cases[i].fields);
    EXPECT_EQ(static_cast<bool>(st), cases[i].ok) << "case " << i;
    if (!st) {
      EXPECT_EQ(st.error().message, undeclared);
    }
  }
}

TEST(ConfigurationForm, ValuesBecomeRawJSONInPolicyOrder) {
  auto s = ReadSelection(web_policy(), {{"secret_database-url", "selected"},
                                        {"secret_api-key", "yes"},
                                        {"environment_GREETING", "<b>&\"x\""},
                                        {"environment_LOG_LEVEL", ""},
                                        {"environment_WORKERS", "+5"},
                                        {"environment_DEBUG", "false"}});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Environment, (std::map<std::string, std::string>{
                                {"GREETING", R"("\u003cb\u003e\u0026\"x\"")"},
                                {"LOG_LEVEL", "\"\""},  // required: kept although empty
                                {"WORKERS", "+5"},      // verbatim: its JSON form is judged later
                                {"DEBUG", "false"}}));
  EXPECT_EQ(s->SecretReferences, std::vector<std::string>{"database-url"});

  // Empty optional fields are left out.
  auto empty = ReadSelection(web_policy(), {{"environment_GREETING", ""}, {"environment_DEBUG", ""}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Environment.empty());

  struct Case {
    std::string field, value, error;
  };
  // Booleans accept only lowercase true or false. 9223372036854775808 is 2^63, one past the
  // largest signed 64-bit value. A doubled sign, a lone minus and a leading space are refused as
  // well.
  std::vector<Case> refused = {
      {"environment_DEBUG", "TRUE", "configuration value is not a boolean"},
      {"environment_DEBUG", "1", "configuration value is not a boolean"},
      {"environment_WORKERS", "4.0", "configuration value is not an integer"},
      {"environment_WORKERS", "9223372036854775808", "configuration value is not an integer"},
      {"environment_WORKERS", "+-5", "configuration value is not an integer"},
      {"environment_WORKERS", "-", "configuration value is not an integer"},
      {"environment_WORKERS", " 5", "configuration value is not an integer"},
  };
  for (const auto& c : refused) {
    auto r = ReadSelection(web_policy(), {{c.field, c.value}});
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.error) << c.value;
  }
  // -9223372036854775808, the smallest signed 64-bit value, is kept as written.
  EXPECT_EQ(ReadSelection(web_policy(), {{"environment_WORKERS", "-9223372036854775808"}})->Environment.at("WORKERS"),
            "-9223372036854775808");
}

}  // namespace
}  // namespace vost::configuration
