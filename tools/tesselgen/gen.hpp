#pragma once
// Turns .tessel page templates into C++ component functions. The syntax is described at
// the top of gen.cpp.
#include <string>
#include <vector>

namespace tesselgen {

struct Source {
  std::string name;  // file name, for messages
  std::string text;
};

struct Options {
  std::string ns = "vost::ui";          // namespace of the generated functions
  std::string header_include;           // how the generated .cpp includes the generated .hpp
};

struct Output {
  std::string header;
  std::string source;
};

// Either the generated pair, or the first problem as "file:line: message".
struct Generated {
  bool ok = false;
  Output output;
  std::string error;
};

Generated Generate(const std::vector<Source>& sources, const Options& options);

}  // namespace tesselgen
