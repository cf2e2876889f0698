/*
 * Decodes a host receipt from JSON bytes and encodes it back into the compact form whose SHA-256
 * the receipt import records. DecodeReceipt takes the first JSON value, requires an object, reads
 * each receipt key through json::Fields into the struct, then turns created_at from RFC 3339 into
 * a Time; EncodeReceipt writes the same ten keys in struct order.
 */
#include "onboarding/receipt.hpp"

#include <optional>

#include "onboarding/onboarding.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::onboarding {

namespace bj = boost::json;

Result<Receipt> DecodeReceipt(std::string_view bytes) {
  auto malformed = [] { return fail(std::string(kReceiptMalformed), ErrorKind::invalid); };
  auto parsed = json::parse_first(bytes);
  if (!parsed) return malformed();
  auto f = json::Fields::of(parsed->value);
  if (!f) return malformed();
  Receipt r;
  std::optional<std::string> created;
  if (!f->integer("schema_version", r.SchemaVersion) || !f->text("nonce", r.Nonce) ||
      !f->text("host_public_key", r.HostPublicKey) || !f->text("vost_sha256", r.VostSHA256) ||
      !f->text("vost_version", r.VostVersion) || !f->text("vost_commit", r.VostCommit) ||
      !f->text("vost_go", r.VostGo) || !f->text("policy_sha256", r.PolicySHA256) ||
      !f->text("bootstrap_sha256", r.BootstrapSHA256) || !f->text("created_at", created) || !f->finish())
    return malformed();
  // An absent or null created_at leaves CreatedAt at Time{}, which the receipt import refuses as
  // outside the window.
  if (created) {
    auto t = timefmt::parse_rfc3339(*created);
    if (!t) return malformed();
    r.CreatedAt = *t;
  }
  // Trailing bytes are reported only once the leading document has decoded, so a bad document
  // reports kReceiptMalformed instead.
  if (parsed->trailing) return fail(std::string(kReceiptTrailing), ErrorKind::invalid);
  return r;
}

std::string EncodeReceipt(const Receipt& r) {
  bj::object o;
  o["schema_version"] = r.SchemaVersion;
  o["nonce"] = r.Nonce;
  o["host_public_key"] = r.HostPublicKey;
  o["vost_sha256"] = r.VostSHA256;
  o["vost_version"] = r.VostVersion;
  o["vost_commit"] = r.VostCommit;
  o["vost_go"] = r.VostGo;
  o["policy_sha256"] = r.PolicySHA256;
  o["bootstrap_sha256"] = r.BootstrapSHA256;
  o["created_at"] = timefmt::rfc3339_nano(r.CreatedAt);
  return json::html_safe(json::encode(o));
}

}  // namespace vost::onboarding
