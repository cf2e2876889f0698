#include "git.hpp"

#include <sys/stat.h>

#include "inventory/inventory.hpp"

namespace forgesim {

Result<vost::process::Outcome> git(const std::vector<std::string>& args, std::vector<std::string> extra_env,
                                   std::optional<std::string> stdin_bytes, std::size_t max_stdout) {
  vost::process::Command cmd;
  cmd.argv = {"/usr/bin/git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Repositories may belong to another user than the simulator's; no user or system
  // configuration is read.
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_COUNT=1",
             "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*"};
  cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
  cmd.stdin_bytes = std::move(stdin_bytes);
  cmd.timeout = std::chrono::seconds(60);
  cmd.max_stdout = max_stdout;
  return vost::process::run(cmd);
}

std::optional<Repo> Repo::Find(const std::string& root, std::string_view owner, std::string_view name) {
  if (!vost::inventory::IsName(owner) || !vost::inventory::IsName(name) || owner.starts_with(".") ||
      name.starts_with("."))
    return std::nullopt;
  std::string path = root + "/" + std::string(owner) + "/" + std::string(name) + ".git";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Repo(path);
}

std::optional<std::string> Repo::line(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"--git-dir=" + path_};
  full.insert(full.end(), args.begin(), args.end());
  auto r = git(full);
  if (!r || !r->success()) return std::nullopt;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<std::string> Repo::commit(std::string_view rev) const {
  if (rev.empty() || rev.starts_with("-")) return std::nullopt;
  return line({"rev-parse", "--verify", "--quiet", std::string(rev) + "^{commit}"});
}

std::optional<std::string> Repo::tree(std::string_view commit) const {
  return line({"rev-parse", "--verify", "--quiet", std::string(commit) + "^{tree}"});
}

std::optional<std::string> Repo::file_id(std::string_view rev, std::string_view path) const {
  auto c = commit(rev);
  if (!c) return std::nullopt;
  return line({"rev-parse", "--verify", "--quiet", *c + ":" + std::string(path)});
}

std::optional<std::string> Repo::file(std::string_view rev, std::string_view path) const {
  auto id = file_id(rev, path);
  if (!id) return std::nullopt;
  auto r = git({"--git-dir=" + path_, "cat-file", "blob", *id}, {}, std::nullopt, 64 << 20);
  if (!r || !r->success()) return std::nullopt;
  return r->out;
}

std::optional<std::vector<Repo::Entry>> Repo::entries(std::string_view rev) const {
  auto c = commit(rev);
  if (!c) return std::nullopt;
  auto r = git({"--git-dir=" + path_, "ls-tree", "-r", "-t", "-z", "--full-tree", *c}, {}, std::nullopt, 256 << 20);
  if (!r || !r->success()) return std::nullopt;
  std::vector<Entry> out;
  std::string_view rest = r->out;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // "<mode> <type> <sha>\t<path>"
    auto tab = rec.find('\t');
    auto s1 = rec.find(' ');
    auto s2 = rec.find(' ', s1 + 1);
    if (tab == rec.npos || s1 == rec.npos || s2 == rec.npos || s2 > tab) return std::nullopt;
    out.push_back({std::string(rec.substr(0, s1)), std::string(rec.substr(s1 + 1, s2 - s1 - 1)),
                   std::string(rec.substr(s2 + 1, tab - s2 - 1)), std::string(rec.substr(tab + 1))});
  }
  return out;
}

bool Repo::archive(std::string_view commit, const std::string& out) const {
  auto r = git({"--git-dir=" + path_, "archive", "--format=tar.gz", "-o", out, std::string(commit)});
  return r && r->success();
}

}  // namespace forgesim
