// tesselgen -namespace NS -header OUT.hpp -source OUT.cpp -include-as PATH TEMPLATE...
// Writes the pair only when every template is sound; otherwise prints the problem.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gen.hpp"

namespace {

// Truncates any existing file. A failed open leaves the stream bad and flush returns that same
// stream, so both an open failure and a write failure come back as false.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

}  // namespace

int main(int argc, char** argv) {
  tesselgen::Options options;
  std::string header_path, source_path;
  std::vector<tesselgen::Source> sources;
  // Skips argv[0], so the loop sees only the options and template paths.
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the word after the current flag and advances i past it, so the loop does not read it
    // again. If a flag comes last with no value, the program exits with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "tesselgen: " << a << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "-namespace") {
      options.ns = value();
    } else if (a == "-header") {
      header_path = value();
    } else if (a == "-source") {
      source_path = value();
    } else if (a == "-include-as") {
      options.header_include = value();
    } else {
      // Any word that is not one of the four flags is a template path, read whole and in binary
      // mode.
      std::ifstream f(a, std::ios::binary);
      if (!f) {
        std::cerr << "tesselgen: cannot read " << a << "\n";
        return 1;
      }
      std::ostringstream text;
      text << f.rdbuf();
      sources.push_back({a, text.str()});
    }
  }
  // The -namespace and -include-as flags have defaults, but both output paths and at least one
  // template are required.
  if (header_path.empty() || source_path.empty() || sources.empty()) {
    std::cerr << "usage: tesselgen -namespace NS -header OUT.hpp -source OUT.cpp -include-as PATH TEMPLATE...\n";
    return 2;
  }
  const tesselgen::Generated g = tesselgen::Generate(sources, options);
  if (!g.ok) {
    std::cerr << g.error << "\n";
    return 1;
  }
  // Short-circuit evaluation means the source is written only after the header was written
  // successfully.
  if (!write_file(header_path, g.output.header) || !write_file(source_path, g.output.source)) {
    std::cerr << "tesselgen: cannot write the output\n";
    return 1;
  }
  return 0;
}
