// The amp engine library's exported C entry points (see amp_engine_abi.h).
// Everything else in the library has hidden visibility. No exception and no
// C++ type crosses this boundary.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "abi/amp_engine_abi.h"
#include "amp/amp_engine_core.h"
#include "amp/amp_engine_ops.h"
#include "amp/amp_engine_probe.h"
#include "amp/amp_spike.h"
#include "amp/amp_spike_devices.h"

// These asserts tie each probe outcome to the C header's constant, so gigvane_amp_probe can return
// the enum cast to int; if either side is renumbered, the build stops here.
static_assert(static_cast<int>(gv::amp::ProbeOutcome::kUsable) == GIGVANE_AMP_PROBE_USABLE);
static_assert(static_cast<int>(gv::amp::ProbeOutcome::kMissing) == GIGVANE_AMP_PROBE_MISSING);
static_assert(static_cast<int>(gv::amp::ProbeOutcome::kFailing) == GIGVANE_AMP_PROBE_FAILING);

namespace {

// forward_log drops every line while this is null.
gigvane_amp_log_fn g_log = nullptr;  // set by gigvane_amp_open on the loading thread

// The engine is given this function rather than the host's own, so every engine log line goes
// through g_log and the ctx that open passed.
void forward_log(const char* line, void* ctx) noexcept {
  if (g_log) g_log(line, ctx);
}

// The copy includes the terminator and is null when malloc fails; the host releases it with
// gigvane_amp_free, whose std::free matches this malloc.
char* copy_text(const std::string& s) noexcept {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The return code does not depend on whether the copy succeeded, so a caller can get 0 or 1 with a
// null text.
int answer(char** out, int rc, const std::string& text) noexcept {
  if (out) *out = copy_text(text);
  return rc;
}

// The result of f is serialized inside the try, so failures from f and from json_text both become
// code 1 with the exception's message as the text.
template <class F>
int guarded(char** out, F&& f) noexcept {
  try {
    return answer(out, 0, gv::json_text(f()));
  } catch (const std::exception& e) {
    return answer(out, 1, e.what());
  } catch (...) {
    return answer(out, 1, "unknown failure in the amp engine");
  }
}

gv::Json parse_or_null(const char* text) {
  // Null or empty text gives a null Json, so operations without a body need no input; parse errors
  // are thrown into guarded and come back as code 1.
  return text && *text ? gv::parse_json(text) : gv::Json();
}

}  // namespace

extern "C" GIGVANE_AMP_EXPORT int gigvane_amp_abi_version(void) { return GIGVANE_AMP_ABI_VERSION; }

extern "C" GIGVANE_AMP_EXPORT int gigvane_amp_probe(const char* label, char* msg, size_t len) {
  const gv::amp::ProbeResult r = gv::amp::probe_component(label ? label : "");
  // snprintf cuts the message to len - 1 characters and always terminates it.
  if (msg && len > 0) std::snprintf(msg, len, "%s", r.message.c_str());
  return static_cast<int>(r.outcome);
}

extern "C" GIGVANE_AMP_EXPORT int gigvane_amp_open(gigvane_amp_log_fn log, void* ctx, char* msg, size_t len) {
  // Clearing the buffer first means success leaves an empty message.
  if (msg && len > 0) msg[0] = '\0';
  try {
    g_log = log;
    // A null log turns engine logging off instead of pointing it at forward_log.
    gv::amp::set_engine_log(log ? &forward_log : nullptr, ctx);
    gv::amp::ensure_portaudio();
    (void)gv::amp::engine();
    return 0;
  } catch (const std::exception& e) {
    if (msg && len > 0) std::snprintf(msg, len, "%s", e.what());
  } catch (...) {
    if (msg && len > 0) std::snprintf(msg, len, "%s", "unknown failure while opening the amp engine");
  }
  return 1;
}

extern "C" GIGVANE_AMP_EXPORT int gigvane_amp_call(const char* op, const char* json_in, char** out) {
  // A null op becomes an empty name, which call_operation rejects as unknown.
  return guarded(out, [&] { return gv::amp::call_operation(gv::amp::engine(), op ? op : "", parse_or_null(json_in)); });
}

extern "C" GIGVANE_AMP_EXPORT int gigvane_amp_upload(const char* op, const char* json_params, const void* pcm,
                                                     size_t len, char** out) {
  return guarded(out, [&] {
    // A null pcm gives an empty view whatever len says.
    const std::string_view bytes(static_cast<const char*>(pcm), pcm ? len : 0);
    return gv::amp::call_upload(gv::amp::engine(), op ? op : "", parse_or_null(json_params), bytes);
  });
}

extern "C" GIGVANE_AMP_EXPORT void gigvane_amp_free(char* text) { std::free(text); }

extern "C" GIGVANE_AMP_EXPORT void gigvane_amp_set_models_dir(const char* dir) {
  try {
    // A null dir is passed as an empty folder name.
    gv::amp::set_models_dir(dir ? dir : "");
  } catch (...) {
    // Out of memory: the engine keeps the folder it had.
  }
}
