/*
 * Checks that a CSRF token is fixed for one session key and purpose, verifies only for that pair,
 * and that bad key or purpose input is refused.
 */
#include "web/websec/csrf.hpp"

#include <gtest/gtest.h>

namespace vost::websec {
namespace {

const std::string kSessionA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kSessionB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(CSRF, TokenBelongsToOneSessionAndPurpose) {
  auto a = CSRFToken(kSessionA, "console").value();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(CSRFToken(kSessionA, "console").value(), a) << "fixed for the life of a session";
  EXPECT_TRUE(VerifyCSRF(kSessionA, "console", a));

  // Another session's token, another purpose, one wrong byte, a prefix: all refused.
  EXPECT_FALSE(VerifyCSRF(kSessionB, "console", a));
  EXPECT_FALSE(VerifyCSRF(kSessionA, "other", a));
  for (std::size_t i : {std::size_t{0}, a.size() / 2, a.size() - 1}) {
    std::string wrong = a;
    // Swapping to 'B' when the byte is already 'A' makes sure the byte really changes at positions
    // 0, 21 and 42.
    wrong[i] = wrong[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(VerifyCSRF(kSessionA, "console", wrong)) << i;
  }
  EXPECT_FALSE(VerifyCSRF(kSessionA, "console", a.substr(0, 42)));
  EXPECT_FALSE(VerifyCSRF(kSessionA, "console", ""));
}

TEST(CSRF, InputRules) {
  // Each pair breaks one rule: a 15-byte key, an empty or 129-byte purpose, or a purpose holding a
  // newline or NUL. The NUL case needs its explicit length 8.
  for (auto [key, purpose] : std::vector<std::pair<std::string, std::string>>{
           {std::string(15, 'k'), "console"},
           {kSessionA, ""},
           {kSessionA, std::string(129, 'p')},
           {kSessionA, "con\nsole"},
           {kSessionA, std::string("con\0sole", 8)}}) {
    auto t = CSRFToken(key, purpose);
    ASSERT_FALSE(t) << purpose;
    EXPECT_EQ(t.error().message, "websec: invalid CSRF input");
    EXPECT_FALSE(VerifyCSRF(key, purpose, ""));
  }
  // 16 and 128 are the accepted sizes right next to the refused 15-byte key and 129-byte purpose.
  EXPECT_TRUE(CSRFToken(std::string(16, 'k'), std::string(128, 'p')));
}

}  // namespace
}  // namespace vost::websec
