// What a worker sends the leased Git proxy: the "Authorization" value and the request line and
// headers it checks. Whatever arrives, a lease token comes only from "vost-lease" Basic
// credentials, and only the read side of protocol version 2 passes the request check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "forge/git.hpp"
#include "platform/encoding.hpp"
#include "server/worker_git.hpp"

using namespace vost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto token = server::leaseToken(in)) {
    auto decoded = encoding::decode_base64(in.substr(6));
    if (!decoded || !decoded->starts_with("vost-lease:") || decoded->substr(11) != *token || token->empty()) std::abort();
  }
  // Fields separated by NUL: method, endpoint, query, type, encoding, protocol; the first byte
  // picks the length.
  if (size == 0) return 0;
  std::vector<std::string_view> f;
  std::string_view rest = in.substr(1);
  for (int i = 0; i < 6; ++i) {
    auto nul = rest.find('\0');
    f.push_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  const std::int64_t lengths[] = {-2, -1, 0, 1, 1 << 20, forge::kMaxGitRequestBytes, forge::kMaxGitRequestBytes + 1};
  forge::GitRequest r{.Method = f[0],
                      .Endpoint = f[1],
                      .Query = f[2],
                      .ContentLength = lengths[data[0] % 7],
                      .ContentType = f[3],
                      .ContentEncoding = f[4],
                      .GitProtocol = f[5]};
  if (forge::CheckGitRequest(r)) {
    bool discovery = r.Method == "GET" && r.Endpoint == "info/refs" && r.Query == "service=git-upload-pack";
    bool upload = r.Method == "POST" && r.Endpoint == "git-upload-pack" && r.Query.empty();
    if (!discovery && !upload) std::abort();
    if (!r.GitProtocol.empty() && r.GitProtocol != "version=2") std::abort();
    if (r.ContentLength > forge::kMaxGitRequestBytes || r.ContentLength < -1) std::abort();
  }
  return 0;
}
