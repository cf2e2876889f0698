#pragma once
// The simulator's view of its bare repositories, through the git command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process/process.hpp"

namespace forgesim {

using vost::Result;

// Runs git with a fixed environment; extra_env entries are "NAME=value".
Result<vost::process::Outcome> git(const std::vector<std::string>& args, std::vector<std::string> extra_env = {},
                                   std::optional<std::string> stdin_bytes = std::nullopt,
                                   std::size_t max_stdout = 1 << 20);

class Repo {
 public:
  // root/owner/name.git; nothing when owner or name is not a plain name or it does not exist.
  static std::optional<Repo> Find(const std::string& root, std::string_view owner, std::string_view name);
  const std::string& path() const { return path_; }

  // The full object name of a commit, or nothing.
  std::optional<std::string> commit(std::string_view rev) const;
  std::optional<std::string> tree(std::string_view commit) const;
  // The bytes of a file at a revision, or nothing.
  std::optional<std::string> file(std::string_view rev, std::string_view path) const;
  // The blob name of a file at a revision.
  std::optional<std::string> file_id(std::string_view rev, std::string_view path) const;
  struct Entry {
    std::string mode, type, sha, path;
  };
  std::optional<std::vector<Entry>> entries(std::string_view rev) const;
  // Writes the gzip tar of a commit to out.
  bool archive(std::string_view commit, const std::string& out) const;

 private:
  explicit Repo(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> line(const std::vector<std::string>& args) const;
  std::string path_;
};

}  // namespace forgesim
