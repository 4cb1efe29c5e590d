#pragma once
// Threads that nobody joins.
//
// A thread created joinable and detached a moment later (std::thread::detach)
// may, on this C library, finish and free its own record between the two
// steps, and the detach then reads freed memory. Threads started here are
// created detached, so there is no such window.

#include <functional>
#include <string>

namespace gv {

// Runs fn on a new thread created in the detached state and named `name`
// (the system keeps its first 15 bytes; it shows in ps, top and debuggers).
// A failure escaping fn is logged as "<name> ended: <what>" and ends only
// that thread, never the process. Throws std::system_error when the thread
// cannot be created (fn is then not run). Callable from any thread.
void start_daemon(std::string name, std::function<void()> fn);

}  // namespace gv
