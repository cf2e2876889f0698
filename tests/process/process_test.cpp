/*
 * Exercises process::run end to end with real /bin/sh children: exit codes and signals, captured
 * stdout and stderr, a fixed environment and working directory, descriptor isolation, full-duplex
 * input, deadlines, output limits and stop tokens. The Process fixture counts open descriptors and
 * checks for surviving children around every test, so each case must also prove run closes its
 * pipes and reaps what it started. Background sleeps record their pids to files so the group-kill
 * test can confirm they died with their parent.
 */
#include "platform/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

using namespace vost;
using namespace std::chrono_literals;

namespace {

int open_descriptors() {
  int n = 0;
  // The "." and ".." entries are skipped, so each counted entry is an open descriptor.
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// No child of this process is left, zombie or running.
bool no_children() {
  siginfo_t info{};
  // WNOWAIT leaves any exited child unreaped, so this probe does not hide a leak; ECHILD means no
  // children exist at all.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Polls (bounded) until pid is gone or a zombie waiting for its new parent.
bool ends(pid_t pid) {
  // A thousand 10 ms polls bound the wait to about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // An unreadable stat file means the process is gone.
    if (!std::getline(stat, text)) return true;
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain ')' or spaces.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The shell is named by absolute path because run refuses relative programs.
process::Command sh(std::string script) { return process::Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

class Process : public ::testing::Test {
 protected:
  void SetUp() override { before_ = open_descriptors(); }
  void TearDown() override {
    EXPECT_EQ(open_descriptors(), before_) << "descriptor leaked";
    EXPECT_TRUE(no_children()) << "child left behind";
  }
  int before_ = 0;
};

}  // namespace

TEST_F(Process, ReportsOutputAndEndings) {
  struct Case {
    const char* script;
    int exit_code, signal;
    const char *out, *err;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, 0, "out", "err"},
      {"echo partial; exit 3", 3, 0, "partial\n", ""},
      {"kill -TERM $$", -1, SIGTERM, "", ""},
      // Input is /dev/null when none is given.
      {"cat; printf done", 0, 0, "done", ""},
  };
  for (const auto& c : cases) {
    auto got = process::run(sh(c.script));
    ASSERT_TRUE(got) << c.script << ": " << got.error().message;
    EXPECT_EQ(got->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(got->signal, c.signal) << c.script;
    EXPECT_EQ(got->out, c.out) << c.script;
    EXPECT_EQ(got->err, c.err) << c.script;
    EXPECT_EQ(got->success(), c.exit_code == 0) << c.script;
  }
}

TEST_F(Process, FixedEnvironmentDirectoryAndDescriptors) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto cmd = sh("env; pwd; ls /proc/$$/fd");
  cmd.env = {"ONLY=this"};
  cmd.dir = "/";
  auto got = process::run(cmd);
  ::close(stray);
  ASSERT_TRUE(got) << got.error().message;
  // The only variables are the given one plus the PWD that the shell sets, and the child sees just
  // descriptors 0, 1 and 2.
  EXPECT_EQ(got->out, "ONLY=this\nPWD=/\n/\n0\n1\n2\n");
}

TEST_F(Process, WritesLargeInputWhileReadingOutput) {
  // Larger than both pipe buffers: a runner that wrote all input first would deadlock.
  std::string input(4 << 20, 'x');
  // Marking every 4096th byte with a varying letter makes reordered or dropped chunks visible.
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  // max_stdout is raised to the input size so the echoed copy fits the output limit.
  process::Command cmd{.argv = {"/bin/cat"}, .stdin_bytes = input, .max_stdout = input.size()};
  auto got = process::run(cmd);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->out, input);
  // A child that ignores its input ends normally.
  auto ignored = process::run(process::Command{.argv = {"/bin/true"}, .stdin_bytes = input});
  ASSERT_TRUE(ignored) << ignored.error().message;
  EXPECT_TRUE(ignored->success());
}

TEST_F(Process, KillsTheWholeGroupAtTheDeadlineAndOnOversizedOutput) {
  vost::testing::TempDir dir;
  struct Case {
    process::Command cmd;
    ErrorKind kind;
  };
  // The background sleep shares the shell's process group, and its pid is saved for the check
  // after the run.
  auto slow = sh("sleep 30 & echo $! > " + dir.file("deadline") + "; wait");
  // Long enough for a loaded machine to start the shell and let it write the pid file below.
  slow.timeout = 3s;
  auto loud = sh("sleep 30 & echo $! > " + dir.file("loud") + "; yes");
  // 64 KiB of "yes" output crosses the limit quickly.
  loud.max_stdout = 64 << 10;
  auto loud_err = sh("yes >&2");
  loud_err.max_stderr = 1000;
  for (auto& [cmd, kind] : {Case{slow, ErrorKind::timeout}, Case{loud, ErrorKind::too_large},
                            Case{loud_err, ErrorKind::too_large}}) {
    auto start = std::chrono::steady_clock::now();
    auto got = process::run(cmd);
    ASSERT_FALSE(got) << cmd.argv[2];
    EXPECT_TRUE(got.error().is(kind)) << cmd.argv[2] << ": " << got.error().message;
    // The bound shows the kill happens at the limit rather than after the 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // The background sleeps were in the child's group and went with it.
  for (const char* name : {"deadline", "loud"}) {
    std::ifstream in(dir.file(name));
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << name;
    EXPECT_TRUE(ends(pid)) << name;
  }
}

TEST_F(Process, StopTokenEndsTheRun) {
  vost::testing::TempDir dir;
  std::stop_source stop;
  auto cmd = sh("touch " + dir.file("started") + "; sleep 30");
  cmd.timeout = 60s;
  cmd.stop = stop.get_token();
  std::thread stopper([&] {
    // Polls up to about five seconds for the child to signal that it started before stopping it.
    for (int i = 0; i < 1000 && ::access(dir.file("started").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = process::run(cmd);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::cancelled)) << got.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Already stopped: nothing starts.
  auto early = process::run(cmd);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrorKind::cancelled));
}

TEST_F(Process, RefusesBadCommands) {
  struct Case {
    process::Command cmd;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{.argv = {}}, ErrorKind::invalid},
      {{.argv = {"sh", "-c", "true"}}, ErrorKind::invalid},  // no PATH search
      {{.argv = {"/bin/echo", std::string("a\0b", 3)}}, ErrorKind::invalid},
      {{.argv = {"/bin/true"}, .env = {"NOEQUALS"}}, ErrorKind::invalid},
      {{.argv = {"/nonexistent/program"}}, ErrorKind::not_found},
      {{.argv = {"/bin/true"}, .dir = "/nonexistent"}, ErrorKind::not_found},
  };
  for (const auto& c : cases) {
    auto got = process::run(c.cmd);
    ASSERT_FALSE(got) << (c.cmd.argv.empty() ? "" : c.cmd.argv[0]);
    EXPECT_TRUE(got.error().is(c.kind)) << got.error().message;
  }
}
