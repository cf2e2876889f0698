#pragma once
// The private secret-file writer shared by every credential-issuing admin command.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::cmd {

// Checks that path can take a secret: clean and absolute, in a private real directory.
Status checkSecretPath(const std::string& path);
// As checkSecretPath, and nothing is there yet. Commands check this before they create what
// the secret unlocks, so that a mistyped path uses up nothing.
Status checkNewSecretPath(const std::string& path);
// Writes secret and one newline to a new file of mode 0600, flushed to stable storage.
// The file is removed again on any failure; an existing file is never replaced.
Status writeSecret(const std::string& path, std::string_view secret);

}  // namespace vost::cmd
