/*
 * Loads the amp engine library that sits next to the payload's own code and routes amp probe
 * queries through it. When it cannot, every label is answered as missing, with the reason.
 * payload_code_dir finds this module's folder, and amp_engine_library_path joins the library name
 * to it. load_amp_engine opens the library, checks that it exports both symbols and the expected
 * interface revision, and then installs the forwarding probe. On success the handle stays open, so
 * the probe pointer stays usable. load_amp_engine returns the failure text, or nothing.
 */
#include "agent_main/core_amp_loader.h"

#include <dlfcn.h>

#include <array>
#include <exception>
#include <string_view>

#include "agent_main/selfcheck_probe.h"
#include "amp/amp_engine_abi.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraryName = "amp_engine.so";

// Every amp label answered as missing, for the reason given.
void install_missing(std::string why) {
  set_amp_probe([why = std::move(why)](std::string_view) { return ProbeResult{ProbeOutcome::kMissing, why}; });
}

// Every amp label answered by the library's own probe.
void install_forwarding(gigvane_amp_probe_fn probe) {
  set_amp_probe([probe](std::string_view label) {
    std::array<char, 512> msg{};
    const int rc = probe(std::string(label).c_str(), msg.data(), msg.size());
    // The library may fill all 512 bytes; this guarantees a terminated string.
    msg.back() = '\0';
    switch (rc) {
      case GIGVANE_AMP_PROBE_USABLE:
        return ProbeResult{};
      case GIGVANE_AMP_PROBE_FAILING:
        return ProbeResult{ProbeOutcome::kFailing, msg.data()};
      default:
        // Any other return code counts as missing, and an empty message becomes "unknown
        // component".
        return ProbeResult{ProbeOutcome::kMissing, msg[0] ? std::string(msg.data()) : "unknown component"};
    }
  });
}

std::string loader_error(std::string_view fallback) {
  const char* why = ::dlerror();
  return why ? std::string(why) : std::string(fallback);
}

std::optional<std::string> open_library(const fs::path& file) {
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at the first probe.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return loader_error("cannot load " + file.string());
  const auto abi = reinterpret_cast<gigvane_amp_abi_version_fn>(::dlsym(handle, GIGVANE_AMP_ABI_VERSION_SYMBOL));
  const auto probe = reinterpret_cast<gigvane_amp_probe_fn>(::dlsym(handle, GIGVANE_AMP_PROBE_SYMBOL));
  if (!abi || !probe) {
    ::dlclose(handle);
    return file.string() + " is not an amp engine library";
  }
  if (const int revision = abi(); revision != GIGVANE_AMP_ABI_VERSION) {
    ::dlclose(handle);
    return file.string() + " implements interface revision " + std::to_string(revision) +
           " where this payload needs " + std::to_string(GIGVANE_AMP_ABI_VERSION);
  }
  install_forwarding(probe);
  return std::nullopt;
}

}  // namespace

fs::path payload_code_dir() {
  Dl_info info{};
  // Asks the loader which file holds this function; a failure or an empty name gives an empty
  // path.
  if (::dladdr(reinterpret_cast<void*>(&payload_code_dir), &info) == 0 || !info.dli_fname || !*info.dli_fname) {
    return {};
  }
  std::error_code ec;
  const fs::path self = fs::absolute(info.dli_fname, ec);
  return ec ? fs::path() : self.parent_path();
}

fs::path amp_engine_library_path() {
  const fs::path dir = payload_code_dir();
  // An empty path makes load_amp_engine report that the folder cannot be found.
  return dir.empty() ? fs::path() : dir / kLibraryName;
}

std::optional<std::string> load_amp_engine(const fs::path& file) noexcept {
  try {
    std::optional<std::string> failure =
        file.empty() ? std::optional<std::string>("cannot find the folder of the payload's code")
                     : open_library(file);
    // A failure replaces the amp probe, so every label reports this reason.
    if (failure) install_missing(*failure);
    return failure;
  } catch (const std::exception& e) {
    // install_missing can itself throw, for example while copying the text; the final fallback
    // message covers that case.
    try {
      install_missing(e.what());
      return std::string(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return std::string("unknown failure while loading the amp engine");
}

}  // namespace gv::agent
