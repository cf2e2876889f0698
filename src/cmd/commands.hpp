#pragma once
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace vost::cmd {

using Args = std::vector<std::string>;

// Dispatches on the first argument; the entry turns an error into one stderr line and status 1.
Status run(const Args& args);

Status server(const Args& args);
Status admin(const Args& args);
Status version(const Args& args);
Status candidate(const Args& args);
Status client(const Args& args);

}  // namespace vost::cmd
