#pragma once
// The build and source folders, found at run time: every test, helper and benchmark binary
// lives at <build>/<tests|bench>/<folder>/<name>, and the build's CMakeCache.txt names the
// source folder. No absolute path is compiled in, so a checkout in another folder reuses what
// the compiler cache holds.
#include <filesystem>
#include <fstream>
#include <string>

namespace vost::testing {

inline const std::string& binary_dir() {
  static const std::string dir = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().parent_path().parent_path().string();
  }();
  return dir;
}

inline const std::string& source_dir() {
  static const std::string dir = [] {
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(binary_dir() + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
      if (line.starts_with(key)) return line.substr(key.size());
    return std::string();
  }();
  return dir;
}

}  // namespace vost::testing

#define VOST_SOURCE_DIR (::vost::testing::source_dir())
#define VOST_BINARY_DIR (::vost::testing::binary_dir())
