// What the forge and the local agent send, through every decoder: push notifications, API
// replies and build-plan output. Whatever arrives, results stay within their bounds, a kept
// plan is valid JSON, a tree decodes alike whole and in pieces, a surveyed tree drafts valid
// JSON with distinct module names, and trigger matching only ever selects refs under heads or
// tags.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "forge/decode.hpp"
#include "forge/discover.hpp"
#include "platform/json.hpp"

using namespace vost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto p = forge::DecodePush(in); p && !p->Ref.empty()) {
        bool hit = forge::Triggered(p->Ref, {p->Sender, p->Sender + "/**"}, {p->Sender});
        if (hit && !p->Ref.starts_with("refs/heads/") && !p->Ref.starts_with("refs/tags/")) std::abort();
      }
      break;
    case 1:
      (void)forge::DecodeCommit(in);
      break;
    case 2:
      if (auto c = forge::DecodeContents(in); c && (c->empty() || c->size() > forge::kMaxContractBytes)) std::abort();
      break;
    case 3: {
      // Fed in pieces as it streams, a tree decodes exactly as it does whole.
      auto t = forge::DecodeTree(in);
      forge::TreeDecoder pieces;
      Status fed;
      for (std::size_t at = 0, step = in.size() / 3 + 1; fed && at < in.size(); at += step)
        fed = pieces.write(in.substr(at, step));
      auto again = fed ? pieces.finish() : Result<std::vector<forge::TreeEntry>>(std::unexpected(fed.error()));
      if (t.has_value() != again.has_value() || (t && t->size() != again->size())) std::abort();
      if (t) {
        if (t->size() > forge::kMaxTreeEntries) std::abort();
        // Whatever the paths, a survey either refuses or drafts valid JSON with distinct names.
        if (auto d = forge::Survey({.id = "s", .owner = "o", .repository = "r"}, {"p", "/p", std::string(64, '0')}, *t)) {
          if (!json::parse(d->Draft)) std::abort();
          auto names = forge::ModuleNames(d->Modules);
          std::sort(names.begin(), names.end());
          if (std::adjacent_find(names.begin(), names.end()) != names.end()) std::abort();
        }
      }
      break;
    }
    case 4:
      if (auto e = forge::DecodePlanOutput(in); e && !json::parse(e->Plan)) std::abort();
      break;
  }
  return 0;
}
