#include "eventstream/log.hpp"

#include "platform/files.hpp"

namespace vost::eventstream {

Log Log::ForDatabase(const std::string& database_path) {
  return Log(files::join(files::dir(database_path), kLogName));
}

Status Log::Check() const {
  if (!files::is_clean_absolute(path_)) return fail("Vost event log path is invalid", ErrorKind::invalid);
  auto dir = files::examine(files::dir(path_));
  if (!dir || !dir->directory || (dir->perm & 077) != 0)
    return fail("Vost event log directory must be private", ErrorKind::invalid);
  auto file = files::examine(path_);
  if (!file) {
    if (file.error().is(ErrorKind::not_found)) return {};
    return fail(file.error());
  }
  if (!file->regular || (file->perm & 077) != 0)
    return fail("Vost event log must be private and regular", ErrorKind::invalid);
  return {};
}

}  // namespace vost::eventstream
