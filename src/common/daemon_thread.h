#pragma once
// Threads that nobody joins.
//
// A thread created joinable and detached a moment later (std::thread::detach)
// may, on this C library, finish and free its own record between the two
// steps, and the detach then reads freed memory. Threads started here are
// created detached, so there is no such window.

#include <functional>

namespace gv {

// Runs fn on a new thread created in the detached state. Throws
// std::system_error when the thread cannot be created (fn is then not run).
// A failure escaping fn ends the process, as with std::thread: catch inside
// fn what should not.
void start_daemon(std::function<void()> fn);

}  // namespace gv
