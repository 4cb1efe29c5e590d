#pragma once
// The optional amp engine library: "amp_engine.so", a payload member beside
// the payload's own "agent_main.so". The loading stage opens it by path and
// hands the self-check's amp labels to it; without it those labels answer
// "not part of this build" with the loader's reason.
//
// Opening the library initialises nothing in it (no audio library, no
// thread). A library once opened stays loaded for the life of the process.
// Call from the loading stage's thread.

#include <filesystem>
#include <optional>
#include <string>

namespace gv::agent {

// The folder of the file that holds this code: the loaded payload library
// (a test program when the agent is linked statically). Empty when the
// dynamic loader cannot say.
[[nodiscard]] std::filesystem::path payload_code_dir();

// Where the amp engine library is looked for: "amp_engine.so" in
// payload_code_dir().
[[nodiscard]] std::filesystem::path amp_engine_library_path();

// Opens the library at `file` (resolving every symbol now, keeping its
// symbols to itself), checks that it implements the interface revision this
// payload was built against, and installs the self-check's amp probe:
// forwarding to the library's probe when it opened, answering every amp
// label as missing with the failure's message when it did not. Returns
// nothing on success, else that message (the dynamic loader's own text when
// the file is absent or cannot be loaded). Never throws.
std::optional<std::string> load_amp_engine(const std::filesystem::path& file) noexcept;

// Makes `dir` the folder the engine's amp stages read their captures and
// cabinet responses from (the installed model pack), for every thread: a
// request running at the same time reads the old or the new folder. Kept and
// handed on when the library is loaded later. Any thread. Never throws.
void set_engine_models_dir(const std::filesystem::path& dir) noexcept;

class Operations;

// Brings up the engine of the library that load_amp_engine() opened (the
// audio library is initialised and the one engine made; its log lines go to
// the agent's own log) and registers its /amp operations in `ops`. Returns
// nothing on success, else the reason (no library loaded, or the engine's
// own failure); nothing is registered then. Never throws.
std::optional<std::string> start_amp_engine(Operations& ops) noexcept;

}  // namespace gv::agent
