/*
 * Loads the optional amp engine library with the dynamic loader, checks its interface revision and
 * entry points, and wires it into the agent. The self-check's amp probe either forwards to the
 * library's probe or answers every label as missing. The models folder is kept in `models_folder`
 * and handed to the library whenever it is published or the library is loaded, so publishing may
 * come before or after loading. `start_amp_engine` depends on `load_amp_engine` having filled
 * `g_lib`: it refuses while `open` is null, and only after the engine opens does it register
 * routes that pass JSON text in and out.
 */
#include "agent_main/amp/amp_loader.h"

#include <dlfcn.h>

#include <array>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "agent_main/api/api_routes.h"
#include "agent_main/update/selfcheck.h"
#include "abi/amp_engine_abi.h"
#include "common/json.h"
#include "common/log.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraryName = "amp_engine.so";

// The engine's entry points, set once by the loading stage before any
// request thread exists; read-only afterwards.
struct EngineLib {
  gigvane_amp_open_fn open = nullptr;
  gigvane_amp_call_fn call = nullptr;
  gigvane_amp_upload_fn upload = nullptr;
  gigvane_amp_free_fn release = nullptr;
};
// Written only by `open_library`, after every entry point was found; a null `open` means no
// library is loaded.
EngineLib g_lib;

// The models folder published for the engine, and the library's entry point
// that takes it once a library is loaded. Never destroyed: the update loop
// or a download may publish while the process ends.
struct ModelsFolder {
  std::mutex mu;
  std::string dir;                                 // guarded by mu
  gigvane_amp_set_models_dir_fn forward = nullptr;  // guarded by mu
};
ModelsFolder& models_folder() {
  // Allocated once and never deleted, so threads still running while static objects are destroyed
  // can use it.
  static auto* folder = new ModelsFolder;
  return *folder;
}

// The engine's log lines join the agent's own log.
void engine_log_line(const char* line, void*) { gv::log(line ? line : ""); }

// The text the library handed out, released after copying.
std::string take_text(char* text) {
  // Copied before `release`, which hands the buffer back to the library.
  std::string s = text ? text : "";
  g_lib.release(text);
  return s;
}

// One engine operation by name; its failure's message as an exception.
Json engine_call(const char* op, const Json& input) {
  char* out = nullptr;
  const std::string in = json_text(input);
  const int rc = g_lib.call(op, in.c_str(), &out);
  std::string text = take_text(out);
  // A nonzero code turns the returned text into the exception's message, with a fixed text when it
  // is empty; on success the text must be JSON.
  if (rc != 0) throw std::runtime_error(text.empty() ? "the amp engine failed" : text);
  return parse_json(text);
}

Json engine_upload(const char* op, const AudioUpload& u) {
  Json params = {{"sr", u.sr}, {"ch", u.ch}, {"fmt", u.fmt}, {"name", u.name}};
  // Only a stem upload carries `tid` and `off`; a track upload sends the four shared members.
  if (op == std::string_view("load_stem")) {
    params["tid"] = u.tid;
    params["off"] = u.off;
  }
  const std::string p = json_text(params);
  char* out = nullptr;
  const int rc = g_lib.upload(op, p.c_str(), u.pcm.data(), u.pcm.size(), &out);
  std::string text = take_text(out);
  if (rc != 0) throw std::runtime_error(text.empty() ? "the amp engine failed" : text);
  return parse_json(text);
}

void register_engine_operations(Operations& ops) {
  struct Route {
    Op op;
    const char* name;
  };
  // The route table passes each operation its input (the body, a member or
  // null); the engine's operation of that name takes it as it is.
  constexpr Route kRoutes[] = {
      {Op::amp_catalog, "catalog"},       {Op::amp_devices, "devices"},
      {Op::amp_state, "state"},           {Op::amp_meter, "meter"},
      {Op::amp_tuner, "tuner"},           {Op::amp_track_state, "track_state"},
      {Op::amp_specs, "specs"},           {Op::amp_start, "start"},
      {Op::amp_toggle_block, "toggle_block"}, {Op::amp_set_param, "set_param"},
      {Op::amp_set, "set"},               {Op::amp_set_chain, "set_chain"},
      {Op::amp_stop, "stop"},             {Op::amp_track, "track"},
      {Op::amp_set_broadcast, "set_broadcast"}, {Op::amp_clear_stems, "clear_stems"},
      {Op::amp_set_mix, "set_mix"},
  };
  for (const Route& r : kRoutes) {
    // The name points at a string literal, so the lambda can keep the pointer for the life of the
    // process.
    ops.register_operation(r.op, [name = r.name](const Json& input) -> Reply { return engine_call(name, input); });
  }
  ops.register_audio_operation(AudioOp::amp_load_track,
                               [](const AudioUpload& u) { return engine_upload("load_track", u); });
  ops.register_audio_operation(AudioOp::amp_load_stem,
                               [](const AudioUpload& u) { return engine_upload("load_stem", u); });
}

// Every amp label answered as missing, for the reason given.
void install_missing(std::string why) {
  // The reason is moved into the probe and returned with every label's answer.
  set_amp_probe([why = std::move(why)](std::string_view) { return ProbeResult{ProbeOutcome::kMissing, why}; });
}

// Every amp label answered by the library's own probe.
void install_forwarding(gigvane_amp_probe_fn probe) {
  set_amp_probe([probe](std::string_view label) {
    std::array<char, 512> msg{};
    // The label is copied into a std::string to hand the library a terminated string; the 512-byte
    // buffer takes the probe's message.
    const int rc = probe(std::string(label).c_str(), msg.data(), msg.size());
    // Forces a terminator in case the probe filled the whole buffer.
    msg.back() = '\0';
    switch (rc) {
      case GIGVANE_AMP_PROBE_USABLE:
        return ProbeResult{};
      case GIGVANE_AMP_PROBE_FAILING:
        return ProbeResult{ProbeOutcome::kFailing, msg.data()};
      default:
        // Any code other than usable or failing counts as missing, with "unknown component" when
        // no message came back.
        return ProbeResult{ProbeOutcome::kMissing, msg[0] ? std::string(msg.data()) : "unknown component"};
    }
  });
}

std::string loader_error(std::string_view fallback) {
  // `dlerror` reports the loader's most recent error, or null when there is none; null gives the
  // fallback.
  const char* why = ::dlerror();
  return why ? std::string(why) : std::string(fallback);
}

std::optional<std::string> open_library(const fs::path& file) {
  ::dlerror();
  // RTLD_NOW resolves every symbol now, so a missing dependency fails here; RTLD_LOCAL keeps the
  // library's symbols out of later lookups.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return loader_error("cannot load " + file.string());
  const auto abi = reinterpret_cast<gigvane_amp_abi_version_fn>(::dlsym(handle, GIGVANE_AMP_ABI_VERSION_SYMBOL));
  const auto probe = reinterpret_cast<gigvane_amp_probe_fn>(::dlsym(handle, GIGVANE_AMP_PROBE_SYMBOL));
  // Both symbols are needed before the revision can be asked for; every refusal closes the handle.
  if (!abi || !probe) {
    ::dlclose(handle);
    return file.string() + " is not an amp engine library";
  }
  if (const int revision = abi(); revision != GIGVANE_AMP_ABI_VERSION) {
    ::dlclose(handle);
    return file.string() + " implements interface revision " + std::to_string(revision) +
           " where this payload needs " + std::to_string(GIGVANE_AMP_ABI_VERSION);
  }
  EngineLib lib;
  lib.open = reinterpret_cast<gigvane_amp_open_fn>(::dlsym(handle, GIGVANE_AMP_OPEN_SYMBOL));
  lib.call = reinterpret_cast<gigvane_amp_call_fn>(::dlsym(handle, GIGVANE_AMP_CALL_SYMBOL));
  lib.upload = reinterpret_cast<gigvane_amp_upload_fn>(::dlsym(handle, GIGVANE_AMP_UPLOAD_SYMBOL));
  lib.release = reinterpret_cast<gigvane_amp_free_fn>(::dlsym(handle, GIGVANE_AMP_FREE_SYMBOL));
  const auto set_models_dir =
      reinterpret_cast<gigvane_amp_set_models_dir_fn>(::dlsym(handle, GIGVANE_AMP_SET_MODELS_DIR_SYMBOL));
  if (!lib.open || !lib.call || !lib.upload || !lib.release || !set_models_dir) {
    ::dlclose(handle);
    return file.string() + " lacks the engine's entry points";
  }
  // From here the handle is never closed, so the library stays loaded.
  g_lib = lib;
  {
    ModelsFolder& f = models_folder();
    std::lock_guard lock(f.mu);
    f.forward = set_models_dir;
    // Hands over the folder published so far, an empty string when none was.
    f.forward(f.dir.c_str());
  }
  install_forwarding(probe);
  return std::nullopt;
}

}  // namespace

fs::path payload_code_dir() {
  Dl_info info{};
  // Asks which loaded file holds this very function; a failure or an empty file name gives an
  // empty path.
  if (::dladdr(reinterpret_cast<void*>(&payload_code_dir), &info) == 0 || !info.dli_fname || !*info.dli_fname) {
    return {};
  }
  std::error_code ec;
  const fs::path self = fs::absolute(info.dli_fname, ec);
  return ec ? fs::path() : self.parent_path();
}

fs::path amp_engine_library_path() {
  const fs::path dir = payload_code_dir();
  return dir.empty() ? fs::path() : dir / kLibraryName;
}

void set_engine_models_dir(const fs::path& dir) noexcept {
  try {
    ModelsFolder& f = models_folder();
    std::lock_guard lock(f.mu);
    f.dir = dir.string();
    if (f.forward) f.forward(f.dir.c_str());
  } catch (...) {
    // Out of memory: the engine keeps the folder it had.
  }
}

std::optional<std::string> load_amp_engine(const fs::path& file) noexcept {
  try {
    // An empty path means `payload_code_dir` could not find the code's folder.
    std::optional<std::string> failure =
        file.empty() ? std::optional<std::string>("cannot find the folder of the payload's code")
                     : open_library(file);
    if (failure) install_missing(*failure);
    return failure;
  } catch (const std::exception& e) {
    // Reporting can itself throw (allocating the message), hence the inner try; if it does, the
    // fixed text below is returned.
    try {
      install_missing(e.what());
      return std::string(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return std::string("unknown failure while loading the amp engine");
}

std::optional<std::string> start_amp_engine(Operations& ops) noexcept {
  try {
    if (!g_lib.open) return std::string("the amp engine library is not loaded");
    std::array<char, 512> msg{};
    if (g_lib.open(&engine_log_line, nullptr, msg.data(), msg.size()) != 0) {
      // The buffer may be full without a terminator; an empty message gets a fixed one.
      msg.back() = '\0';
      return std::string(msg[0] ? msg.data() : "the amp engine failed to start");
    }
    // Reached only after the engine opened, so a failed start registers nothing.
    register_engine_operations(ops);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure while starting the amp engine");
  }
}

}  // namespace gv::agent
