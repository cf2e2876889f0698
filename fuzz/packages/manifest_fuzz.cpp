// Package manifests: whatever is accepted matches the selection exactly, and every refusal is
// one of the three fixed messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "candidates/stager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::candidates;
  static const ManifestExpectation want{
      .Repository = "demo/shop",
      .Service = "shop-api",
      .Package = "shop-api",
      .Version = "1.2.3",
      .Filename = "shop-api-1.2.3.tar.gz",
      .SHA256 = "4b2e3a0c1f9d8e7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a"};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = ParseManifest(bytes, want);
  if (m) {
    if (m->SchemaVersion != 1 || m->Repository != want.Repository || m->Service != want.Service ||
        m->Package != want.Package || m->Version != want.Version || m->Filename != want.Filename ||
        m->SHA256 != want.SHA256)
      std::abort();
  } else {
    const auto& text = m.error().message;
    if (text != "candidate manifest is invalid" && text != "candidate manifest contains trailing data" &&
        text != "candidate manifest does not match explicit selection")
      std::abort();
  }
  return 0;
}
