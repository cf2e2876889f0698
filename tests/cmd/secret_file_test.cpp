/*
 * Exercises writeSecret. It writes the secret and a line feed to a new 0600 file and will not
 * replace an existing file, leaving that file's content untouched. It refuses relative or unclean
 * paths, and parents that are open to others, symbolic links or missing, reporting one of two
 * fixed messages.
 */
#include "cmd/secret_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

using vost::cmd::writeSecret;

TEST(SecretFile, WritesPrivateExclusiveFile) {
  vost::testing::TempDir dir;
  const std::string token(43, 'k');
  std::string path = dir.file("token");
  ASSERT_TRUE(writeSecret(path, token));
  EXPECT_EQ(*vost::files::read_bounded(path, 100), token + "\n");
  EXPECT_EQ(vost::files::examine(path)->perm, 0600u);
  // The second write to the same path fails with the system's "File exists" text, and the first
  // token stays in the file.
  auto again = writeSecret(path, std::string(43, 'x'));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("File exists"), std::string::npos);
  EXPECT_EQ(*vost::files::read_bounded(path, 100), token + "\n");
}

TEST(SecretFile, Refusals) {
  vost::testing::TempDir dir;
  const std::string token(43, 'k');
  ::mkdir(dir.file("open").c_str(), 0755);
  ::mkdir(dir.file("private").c_str(), 0700);
  ::symlink(dir.file("private").c_str(), dir.file("link").c_str());
  const char* path_msg = "secret output must be a clean absolute path";
  const char* parent_msg = "secret output parent must be a private real directory";
  struct {
    std::string path, secret, want;
  } cases[] = {
      {"relative/token", token, path_msg},
      {dir.path() + "//token", token, path_msg},
      {dir.file("short"), "too-short", path_msg},
      {dir.file("open/token"), token, parent_msg},
      {dir.file("link/token"), token, parent_msg},
      {dir.file("missing/token"), token, parent_msg},
  };
  // Each case must fail with exactly its message. The symlink points at a private folder, yet the
  // parent is still refused as not a real directory.
  for (const auto& c : cases) {
    auto r = writeSecret(c.path, c.secret);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.want) << c.path;
  }
}
