#pragma once
// Start-up's clean-up of what a killed agent leaves behind: partial
// downloads, the pull's snapshot, a model pack caught half-way into its
// folder, the temporary files of replacing writes and the agent's temporary
// files and folders of processes that no longer run. Each area removes its
// own files by their names; nothing else is touched.
//
// Runs on the start-up thread before the loopback listener serves, and only
// in the one agent of this user: the one that holds the instance lock.

#include <filesystem>

namespace gv::agent {

// Takes the per-user instance lock, the file ".agent.lock" in `dir` (created
// with the folder when missing), and holds it until the process ends or
// replaces its image. False when another process holds it or the file
// cannot be made. Never throws.
bool take_instance_lock(const std::filesystem::path& dir) noexcept;

// With the instance lock taken (in the payload folder, or in "gigvane" in the
// home folder when there is none), removes the leftovers; without it, does
// nothing. Never throws.
void remove_leftovers() noexcept;

}  // namespace gv::agent
