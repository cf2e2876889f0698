#pragma once
// The receipt a host produces from its bootstrap bundle, decoded strictly.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::onboarding {

// Members in key order.
struct Receipt {
  std::int64_t SchemaVersion = 0;
  std::string Nonce;
  std::string HostPublicKey;  // authorized-keys form
  std::string VostSHA256;
  std::string VostVersion;
  std::string VostCommit;
  std::string VostGo;
  std::string PolicySHA256;
  std::string BootstrapSHA256;
  Time CreatedAt{};

  bool operator==(const Receipt&) const = default;
};

// One JSON object holding only the receipt's keys, each of its type (an absent or null key
// stays empty and will not match what was approved). A bad document is kReceiptMalformed;
// anything but white space after it is kReceiptTrailing. Both are ErrorKind::invalid.
Result<Receipt> DecodeReceipt(std::string_view bytes);

// Compact HTML-safe JSON in key order, "created_at" in UTC: the bytes of the receipt digest.
std::string EncodeReceipt(const Receipt& receipt);

}  // namespace vost::onboarding
