#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vost::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string sha256_bytes(std::string_view bytes);  // 32 raw bytes
std::string sha256_hex(std::string_view bytes);    // 64 lower-case hex
Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_bytes(std::string_view key, std::string_view data);

// Compares without leaking where the inputs differ; unequal lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

// Streaming SHA-256 for data that is never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  Digest finish();          // the hasher is spent afterwards
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string to_string(const Digest& d);  // raw bytes
std::string to_hex(const Digest& d);

}  // namespace vost::crypto
