#pragma once
// A private store root per test, generated content and readers over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cas/store.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace vost::castest {

// The store copies and hashes through buffers of this size.
inline constexpr std::int64_t kBuffer = 1 << 20;

// Deterministic bytes, different for each seed.
inline std::string content(std::uint32_t seed, std::size_t size) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string sha(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// Reads its string in pieces of at most step bytes.
class StringReader : public cas::Reader {
 public:
  explicit StringReader(std::string data, std::size_t step = 1 << 16) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    ++reads;
    n = std::min({n, step_, data_.size() - offset_});
    std::copy_n(data_.data() + offset_, n, dst);
    offset_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

// A reader that must never be read.
class NoReader : public cas::Reader {
 public:
  Result<std::size_t> read(char*, std::size_t) override {
    ADD_FAILURE() << "reader was read";
    return fail("read");
  }
};

inline std::string read_all(cas::Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct Root {
  testing::TempDir dir;
  std::string path = dir.file("root");
  cas::Store store{path};
  Root() { ::mkdir(path.c_str(), 0700); }

  std::string blob(const std::string& digest) const { return path + "/sha256/" + digest.substr(0, 2) + "/" + digest; }
  std::string partial(const std::string& attempt, const std::string& digest) const {
    return path + "/uploads/" + attempt + "-" + digest + ".part";
  }
  cas::Blob put(const std::string& data) const {
    StringReader r(data);
    return store.Put(r, static_cast<std::int64_t>(data.size()), sha(data)).value();
  }
  // Every file below dir, relative to the root, sorted.
  std::vector<std::string> files(const std::string& sub = "") const;
};

inline std::vector<std::string> Root::files(const std::string& sub) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path + "/" + sub, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory()) out.push_back(std::filesystem::relative(it->path(), path).string());
  std::sort(out.begin(), out.end());
  return out;
}

inline Time modified(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Sets a file's modification time to age ago.
inline void age(const std::string& path, std::chrono::seconds ago) {
  const auto t = std::chrono::system_clock::now() - ago;
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Runs body in a forked child and gives its exit status (128 + signal when killed).
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vost::castest
