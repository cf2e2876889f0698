// The approval payload's rules and their order, the exact 90-second window, the canonical
// bytes and their round trip, and both binding forms.
#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "approval/payload.hpp"
#include "platform/crypto.hpp"

namespace vost::approval {
namespace {

using namespace std::chrono_literals;

// The nanosecond part makes the canonical expiry carry nine fractional digits, as in
// "08:01:30.123456789Z" below.
const Time kNow = from_unix_seconds(1'800'000'000) + 123456789ns;

// Every field passes Validate(kNow). The expiry sits at the top of the 90-second window.
// PreviousConfigurationDigest stays empty, which the rules accept.
Payload valid() {
  Payload p;
  p.SchemaVersion = 2;
  p.OperationNonce = std::string(43, 'n');
  p.OperatorID = "operator_1";
  p.Action = "activate";
  p.TargetID = "shop-staging";
  p.Environment = "staging";
  p.Host = "host-1";
  p.Service = "shop-api";
  p.ArtifactDigest = crypto::sha256_hex("artifact");
  p.ConfigurationDigest = crypto::sha256_hex("configuration");
  p.ActiveRelease = "/srv/releases/sha256-" + crypto::sha256_hex("active");
  p.PreviousRelease = "";
  p.ActiveConfigurationDigest = crypto::sha256_hex("active configuration");
  p.ExpiresAt = kNow + 90s;
  return p;
}

// Success maps to "ok", so both passing and failing cases can be compared as one string.
std::string message(const auto& r) { return r ? std::string("ok") : r.error().message; }

// Each case starts from a fresh valid payload and breaks one thing. The expected message therefore
// names the first rule that fails. The schema case clears the whole payload to show that the
// schema is checked before any other field.
TEST(ApprovalPayload, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Payload&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](Payload&) {}, "ok"},
      {"schema 1 before anything else", [](Payload& p) { p = Payload{}; p.SchemaVersion = 1; },
       "approval: unsupported schema"},
      {"short nonce", [](Payload& p) { p.OperationNonce = std::string(31, 'n'); },
       "approval: invalid operation or operator identity"},
      {"operator with a dot", [](Payload& p) { p.OperatorID = "operator.1"; },
       "approval: invalid operation or operator identity"},
      {"action", [](Payload& p) { p.Action = "restart"; }, "approval: invalid action"},
      {"host", [](Payload& p) { p.Host = "Host-1"; }, "approval: invalid host or service"},
      {"environment", [](Payload& p) { p.Environment = "prod"; }, "approval: invalid environment"},
      {"upper-case artifact digest",
       [](Payload& p) { p.ArtifactDigest = "ABCDEF" + p.ArtifactDigest.substr(6); }, "approval: invalid artifact digest"},
      {"missing configuration digest", [](Payload& p) { p.ConfigurationDigest.clear(); },
       "approval: invalid configuration digest"},
      {"short previous configuration digest", [](Payload& p) { p.PreviousConfigurationDigest = "abc"; },
       "approval: invalid configuration digest"},
      {"release with a tab", [](Payload& p) { p.PreviousRelease = "/srv/a\tb"; },
       "approval: invalid observed release identity"},
      {"release of 1025 bytes", [](Payload& p) { p.ActiveRelease = std::string(1025, 'r'); },
       "approval: invalid observed release identity"},
      {"zero expiry", [](Payload& p) { p.ExpiresAt = Time{}; }, "approval: invalid expiry"},
  };
  for (const auto& c : cases) {
    Payload p = valid();
    c.change(p);
    EXPECT_EQ(message(p.Validate(kNow)), c.want) << c.name;
  }
}

TEST(ApprovalPayload, WindowIsExactToTheNanosecond) {
  Payload p = valid();
  struct Case {
    std::chrono::nanoseconds after;
    bool ok;
  } cases[] = {{90s, true}, {90s + 1ns, false}, {1ns, true}, {0ns, false}, {-1s, false}};
  for (const auto& c : cases) {
    p.ExpiresAt = kNow + c.after;
    EXPECT_EQ(p.Validate(kNow).has_value(), c.ok) << c.after.count();
  }
  // Approval 91 seconds after the request finds the payload expired.
  p.ExpiresAt = kNow + 90s;
  // OperationBinding runs the same expiry check against the time it is given, so it fails where
  // Validate would.
  EXPECT_EQ(message(OperationBinding(p, kNow + 91s)), "approval: invalid expiry");
}

TEST(ApprovalPayload, CanonicalBytesRoundTrip) {
  Payload p = valid();
  // '<', '>' and '&' come out raw in the canonical bytes. ConsoleBinding's request escapes them,
  // as LabelsAndEscaping shows.
  p.PreviousRelease = "/srv/<previous>&";
  auto bytes = p.Canonical(kNow);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes,
            "{\"schema_version\":2,\"operation_nonce\":\"" + p.OperationNonce +
                "\",\"operator_id\":\"operator_1\",\"action\":\"activate\",\"target_id\":\"shop-staging\","
                "\"environment\":\"staging\",\"host\":\"host-1\",\"service\":\"shop-api\",\"artifact_digest\":\"" +
                p.ArtifactDigest + "\",\"configuration_digest\":\"" + p.ConfigurationDigest +
                "\",\"active_release\":\"" + p.ActiveRelease +
                "\",\"previous_release\":\"/srv/<previous>&\",\"active_configuration_digest\":\"" +
                p.ActiveConfigurationDigest + "\",\"expires_at\":\"2027-01-15T08:01:30.123456789Z\"}");

  auto decoded = Decode(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, p);
  // Re-encoding the decoded payload must reproduce the same bytes, not merely an equal value.
  EXPECT_EQ(decoded->Canonical(kNow).value(), *bytes);

  // Both optional digests empty: neither key is written; whole seconds carry no fraction.
  p.ActiveConfigurationDigest.clear();
  p.ExpiresAt = from_unix_seconds(1'800'000'060);
  auto bare = p.Encode();
  // This pattern catches any key ending in configuration_digest with an empty value, so it covers
  // the previous digest too.
  EXPECT_EQ(bare.find("configuration_digest\":\"\""), std::string::npos);
  EXPECT_EQ(bare.find("active_configuration_digest"), std::string::npos);
  EXPECT_NE(bare.find("\"expires_at\":\"2027-01-15T08:01:00Z\"}"), std::string::npos);

  // A non-UTC expiry decodes to the same instant and encodes in UTC.
  auto shifted = bare;
  // The replaced text is 20 characters long. 10:01 at +02:00 is the same instant as 08:01Z.
  shifted.replace(shifted.find("2027-01-15T08:01:00Z"), 20, "2027-01-15T10:01:00+02:00");
  EXPECT_EQ(Decode(shifted).value().Encode(), bare);
}

TEST(ApprovalPayload, StrictDecoding) {
  std::string good = valid().Encode();
  // Trailing data, an extra key, a string schema version, an array, empty input, an unreadable
  // time and a year-9999 time all give one message.
  for (const auto& bad : {good + "{}", good.substr(0, good.size() - 1) + ",\"extra\":1}",
                          std::string("{\"schema_version\":\"2\"}"), std::string("[]"), std::string(""),
                          std::string("{\"expires_at\":\"tomorrow\"}"),
                          std::string("{\"expires_at\":\"9999-12-31T23:59:59Z\"}")}) {
    auto d = Decode(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message, "approval: payload is invalid");
  }
  // The zero timestamp reads as an unset expiry, which validation refuses.
  auto zero = Decode("{\"expires_at\":\"0001-01-01T00:00:00Z\"}");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->ExpiresAt, Time{});
}

TEST(ApprovalBindings, LabelsAndEscaping) {
  Payload p = valid();
  auto binding = OperationBinding(p, kNow).value();
  // A single NUL byte separates the label from the payload's Encode bytes.
  EXPECT_EQ(binding, std::string(kOperationLabel) + std::string(1, '\0') + p.Encode());

  boost::json::object request;
  request["id"] = "mc-1";
  request["reason"] = "leaked <token> & more";
  Envelope e{std::string(kMachineCredentialRevoke), "operator_1", request};
  auto console = ConsoleBinding(e).value();
  EXPECT_EQ(console, std::string(kConsoleLabel) + std::string(1, '\0') +
                         R"({"schema_version":1,"purpose":"machine_credential_revoke","operator_id":"operator_1",)"
                         R"("request":{"id":"mc-1","reason":"leaked \u003ctoken\u003e \u0026 more"}})");
  // The two labels differ, so an operation binding and a console binding start with different
  // bytes.
  EXPECT_NE(kConsoleLabel, kOperationLabel);

  e.Purpose = "anything";
  // Only known purposes are bound; any other purpose is refused.
  EXPECT_EQ(message(ConsoleBinding(e)), "approval: invalid console approval");
}

}  // namespace
}  // namespace vost::approval
