/*
 * Survey walks a tree listing that has already been fetched and collects the Go module
 * directories, one for each "go.mod" path, along with language names and whether any ".tessel" or
 * Dockerfile path appears. It then drafts a project contract from the sorted module list. Discover
 * resolves the source and profile from the current inventory snapshot, reads the source's forge
 * token, opens a Client, fetches the tree of kDiscoveryBranch and hands the entries to Survey.
 * ModuleNames gives each module directory a distinct contract name through base_name, and draft
 * pairs names[i] with modules[i].
 */
#include "forge/discover.hpp"

#include <map>
#include <set>

#include "forge/client.hpp"
#include "forge/service.hpp"
#include "platform/json.hpp"
#include "platform/json_indent.hpp"

namespace vost::forge {
namespace {

namespace bj = boost::json;

constexpr std::string_view kGoModule = "go.mod";
constexpr std::string_view kDockerfile = "Dockerfile";

// Bytes of the UTF-8 sequence starting at s[i], or 1 for a byte that starts none, so that one
// character, however encoded, becomes one replacement.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // Lead bytes 0xF0 to 0xF4 give 4, any other byte from 0xE0 up gives 3, and 0xC2 up gives 2.
  // Continuation bytes and the overlong leads 0xC0 and 0xC1 give 1. For example, "é" is C3 A9, so
  // its length is 2.
  std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  // A sequence cut off by the end of the string, or one whose next bytes are not all of the form
  // 10xxxxxx, is skipped one byte at a time.
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::string base_name(std::string_view module) {
  // The root module is always named "root", whatever the repository is called.
  if (module == ".") return "root";
  if (auto slash = module.rfind('/'); slash != std::string_view::npos) module.remove_prefix(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < module.size();) {
    char c = module[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    out += keep ? c : '-';
    // A dropped character advances by its whole UTF-8 sequence, so "Café" becomes "caf-" with one
    // dash, and "My_Pkg" becomes "my-pkg".
    i += keep ? 1 : sequence_length(module, i);
  }
  // A result shorter than two characters, such as "x" or an empty string, falls back to "module".
  // ModuleNames then numbers any repeats.
  return out.size() < 2 ? "module" : out;
}

bool invalid_path(std::string_view path) {
  // The explicit length 3 keeps the NUL inside the set; the literal alone would end at it.
  return path.size() > kMaxDiscoveryPathBytes || path.find_first_of(std::string_view("\0\r\n", 3)) != path.npos;
}

Result<std::string> draft(const std::string& repository, const inventory::BuildProfile& profile,
                          const std::vector<std::string>& modules) {
  // Members in alphabetical order at every level: the indenter keeps the order it is given.
  bj::array listed;
  // The names come back in the same order as the modules, so index i pairs a name with its
  // directory.
  const auto names = ModuleNames(modules);
  for (std::size_t i = 0; i < modules.size(); ++i) listed.push_back(bj::object{{"name", names[i]}, {"path", modules[i]}});
  // For repository "shop", the artifact path reads
  // "dist/shop-{{version_no_v}}-linux-amd64.tar.gz"; the braces are written literally.
  bj::object contract{
      {"artifact", bj::object{{"name", repository}, {"path", "dist/" + repository + "-{{version_no_v}}-linux-amd64.tar.gz"}}},
      {"modules", std::move(listed)},
      {"profile", bj::object{{"id", profile.id}, {"sha256", profile.sha256}}},
      {"project", repository},
      {"schema_version", 1},
      {"triggers", bj::object{{"branches", bj::array{"main"}}, {"manual", true}, {"pull_requests", false}}},
  };
  return json::indent(json::encode(contract), {.final_newline = true});
}

}  // namespace

std::vector<std::string> ModuleNames(const std::vector<std::string>& modules) {
  std::map<std::string, int, std::less<>> uses;
  std::set<std::string, std::less<>> taken;
  std::vector<std::string> names;
  names.reserve(modules.size());
  for (const auto& module : modules) {
    std::string base = base_name(module);
    // The count per base is held by reference, so each repeat of a base raises the same counter
    // for the next module.
    int& n = uses[base];
    // For the sorted modules "a/api", "api-2" and "b/api": the first becomes "api" and the second
    // "api-2". The third counts 2, finds "api-2" taken, and ends as "api-3".
    std::string name = ++n == 1 ? base : base + "-" + std::to_string(n);
    // A counted name can be some other module's own name (api-2 beside a second api).
    while (taken.contains(name)) name = base + "-" + std::to_string(++n);
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

Result<Discovery> Survey(const inventory::PackageSource& source, const inventory::BuildProfile& profile,
                         const std::vector<TreeEntry>& entries) {
  // Both sets keep their members sorted and unique, so the result does not depend on the order of
  // the listing.
  std::set<std::string, std::less<>> modules, languages;
  Discovery d;
  for (const auto& entry : entries) {
    std::string_view path = entry.Path;
    if (invalid_path(path)) return fail("repository tree contains an invalid path", ErrorKind::invalid);
    if (path == kGoModule) {
      modules.insert(".");
      languages.insert("Go");
    } else if (path.size() > kGoModule.size() && path.ends_with(kGoModule) &&
               path[path.size() - kGoModule.size() - 1] == '/') {
      // For example, "cmd/tool/go.mod" yields the module "cmd/tool". The slash check keeps
      // "notgo.mod" from counting.
      modules.emplace(path.substr(0, path.size() - kGoModule.size() - 1));
      languages.insert("Go");
    }
    // Only the path is tested, not the entry type, so any entry whose name ends in ".tessel"
    // counts.
    if (path.ends_with(".tessel")) {
      languages.insert("Tesselkit");
      d.Templates = true;
    }
    // A Dockerfile at the root or directly inside any directory counts, but "x.Dockerfile" does
    // not.
    if (path == kDockerfile ||
        (path.size() > kDockerfile.size() && path.ends_with(kDockerfile) && path[path.size() - kDockerfile.size() - 1] == '/'))
      d.Dockerfile = true;
  }
  d.SourceID = source.id;
  d.Repository = source.owner + "/" + source.repository;
  d.Branch = kDiscoveryBranch;
  d.Languages.assign(languages.begin(), languages.end());
  d.Modules.assign(modules.begin(), modules.end());
  // The sorted d.Modules is exactly what ModuleNames expects.
  auto contract = draft(source.repository, profile, d.Modules);
  if (!contract) return fail(contract.error());
  d.Draft = std::move(*contract);
  return d;
}

Result<Discovery> Service::Discover(const std::stop_token& stop, std::string_view source_id,
                                    std::string_view profile_id) const {
  // source and profile point into this snapshot, which stays alive as a local until Survey
  // returns.
  const inventory::Snapshot inv = c_.Inventory.Current();
  const inventory::PackageSource* source = nullptr;
  if (inv)
    for (const auto& s : inv->package_sources)
      if (s.id == source_id) source = &s;
  const inventory::BuildProfile* profile = inv ? inv->FindBuildProfile(profile_id) : nullptr;
  // An unknown source and an unknown profile are refused the same way.
  if (!source || !profile) return fail("repository onboarding authority is invalid", ErrorKind::invalid);

  // A source with no token file fails just like an unreadable one, and both are reported as
  // unavailable.
  auto token = source->forge_token_file ? ReadSecret(*source->forge_token_file) : Result<std::string>(fail(""));
  if (!token) return fail("forge read authority is unavailable", ErrorKind::unavailable);
  auto forge = Client::New(*c_.HTTP, source->base_url, source->owner, source->repository, std::move(*token), c_.Bounds);
  if (!forge) return fail(forge.error());

  auto entries = forge->Tree(kDiscoveryBranch, stop);
  if (!entries) {
    // A too_large failure keeps its kind under a fixed message, while any other failure is wrapped
    // with its own kind.
    if (entries.error().is(ErrorKind::too_large)) return fail("repository tree is too large", ErrorKind::too_large);
    return fail("repository tree is unavailable or too large", entries.error());
  }
  return Survey(*source, *profile, *entries);
}

}  // namespace vost::forge
