/*
 * Carries out the server shutdown, with one deadline shared by the HTTP shutdown and the task
 * wait.
 */
#include "cmd/lifecycle.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/errorlog.hpp"

namespace vost::cmd {

void Drain(httpserver::Server& http, TaskGroup& tasks, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  tasks.Cancel();
  Status st = http.shutdown(deadline);
  // until was fixed before the HTTP shutdown, so the tasks get only the time the server left.
  if (st) st = tasks.Wait(until);
  if (st) return;
  errorlog::WriteLine("vost-console: " + st.error().message);
  std::cout.flush();
  std::cerr.flush();
  // _exit skips destructors and stream cleanup, which is why every stream is flushed first.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace vost::cmd
