#pragma once
#include <string>

namespace vost::version {

// The build identity, fixed when the executable is built.
struct Info {
  std::string version;
  std::string commit;  // 40 hexadecimal characters
  std::string date;    // RFC 3339 UTC
  std::string go;      // the toolchain that produced the executable
};

const Info& Current();
// {"version":…,"commit":…,"date":…,"go":…} on one line.
std::string ToJSON(const Info& info);

}  // namespace vost::version
