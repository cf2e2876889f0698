#pragma once
// The end of the server's life: a graceful shutdown with one deadline for the requests in
// flight and the background tasks.
#include <chrono>

#include "platform/http/server.hpp"
#include "platform/taskgroup.hpp"

namespace vost::cmd {

// Tells the background tasks to stop at once, lets the requests in flight finish, then waits
// for the tasks, all within deadline. Past it, handlers or tasks still run and use the stores
// and the application, so nothing may be destroyed: it writes the error line, flushes the
// logs and ends the process with status 1.
void Drain(httpserver::Server& http, TaskGroup& tasks, std::chrono::milliseconds deadline);

}  // namespace vost::cmd
