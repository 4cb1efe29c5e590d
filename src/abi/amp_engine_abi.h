/* The amp engine library's C interface, as the payload sees it.
 *
 * The amp engine ships as the optional payload member "amp_engine.so" (no
 * "lib" prefix) beside "agent_main.so". The payload loads it by path with
 * dlopen(RTLD_NOW | RTLD_LOCAL) and looks these symbols up with dlsym(); it
 * never links against it. Nothing but C types crosses this boundary and no
 * C++ exception leaves any of these functions. Everything else in the
 * library has hidden visibility.
 *
 * Loading the library starts nothing: no audio library is initialised and
 * no thread is created until a function below is called.
 *
 * Threads: gigvane_amp_abi_version, gigvane_amp_probe and gigvane_amp_open
 * run on one control thread at a time (the loading stage's). Once the
 * engine is open, gigvane_amp_call and gigvane_amp_upload may be called from
 * any number of request threads at once: the engine serialises its control
 * operations itself. gigvane_amp_set_models_dir may be called from any
 * thread at any time. Never call any of them from an audio callback.
 */
#ifndef GIGVANE_AMP_ENGINE_ABI_H
#define GIGVANE_AMP_ENGINE_ABI_H

#include <stddef.h>

#if defined(__GNUC__)
#define GIGVANE_AMP_EXPORT __attribute__((visibility("default")))
#else
#define GIGVANE_AMP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface revision this header describes. A library whose
 * gigvane_amp_abi_version() differs is not used. */
#define GIGVANE_AMP_ABI_VERSION 3

/* Symbol names, for dlsym(). */
#define GIGVANE_AMP_ABI_VERSION_SYMBOL "gigvane_amp_abi_version"
#define GIGVANE_AMP_PROBE_SYMBOL "gigvane_amp_probe"
#define GIGVANE_AMP_OPEN_SYMBOL "gigvane_amp_open"
#define GIGVANE_AMP_CALL_SYMBOL "gigvane_amp_call"
#define GIGVANE_AMP_UPLOAD_SYMBOL "gigvane_amp_upload"
#define GIGVANE_AMP_FREE_SYMBOL "gigvane_amp_free"
#define GIGVANE_AMP_SET_MODELS_DIR_SYMBOL "gigvane_amp_set_models_dir"

/* The interface revision the library implements (GIGVANE_AMP_ABI_VERSION
 * when it was built). Needs nothing initialised. */
typedef int (*gigvane_amp_abi_version_fn)(void);
GIGVANE_AMP_EXPORT int gigvane_amp_abi_version(void);

/* Probe outcomes. */
#define GIGVANE_AMP_PROBE_USABLE 0  /* present and working on this machine */
#define GIGVANE_AMP_PROBE_MISSING 1 /* not part of this build */
#define GIGVANE_AMP_PROBE_FAILING 2 /* present but failing here */

/* Exercises one amp component for the self-check and says how it went.
 * Labels: "arrays", "dsp-filters", "libsndfile", "nam_rt", "portaudio",
 * "amp_spike", "amp_fx", "amp_engine"; any other label is MISSING. For
 * MISSING and FAILING, when msg is not NULL and len > 0, msg gets the reason
 * as a NUL-terminated string truncated to len - 1 bytes; for USABLE it gets
 * the empty string.
 *
 * Probes may write and remove small temporary files, and "portaudio"
 * initialises and terminates the audio library (which may take a moment).
 * Output the components print while they are exercised is discarded. */
typedef int (*gigvane_amp_probe_fn)(const char* label, char* msg, size_t len);
GIGVANE_AMP_EXPORT int gigvane_amp_probe(const char* label, char* msg, size_t len);

/* Where the engine's log lines go: one line of UTF-8 text without a line
 * end per call, from control threads (never from an audio callback). */
typedef void (*gigvane_amp_log_fn)(const char* line, void* ctx);

/* Brings the engine up: the audio library is initialised and the one
 * process-wide engine made, and from now on its log lines go to `log` (with
 * `ctx`; NULL: standard output). Returns 0, or 1 with the reason in msg (as
 * for the probe). Calling it again only replaces the log sink. */
typedef int (*gigvane_amp_open_fn)(gigvane_amp_log_fn log, void* ctx, char* msg, size_t len);
GIGVANE_AMP_EXPORT int gigvane_amp_open(gigvane_amp_log_fn log, void* ctx, char* msg, size_t len);

/* Runs one engine operation by name (start, stop, set, set_chain,
 * set_param, toggle_block, set_broadcast, track, clear_stems, set_mix,
 * state, meter, tuner, track_state, chain_state, devices, catalog, specs)
 * with its input as JSON text (NULL: null). Returns 0 with *out the result
 * as JSON text, or 1 with *out the failure's user-facing message. *out is
 * NUL-terminated and released with gigvane_amp_free. */
typedef int (*gigvane_amp_call_fn)(const char* op, const char* json_in, char** out);
GIGVANE_AMP_EXPORT int gigvane_amp_call(const char* op, const char* json_in, char** out);

/* Hands raw PCM to "load_track" or "load_stem". params: JSON text of
 * {"sr", "ch", "fmt", "name", "tid", "off"} (members may be missing). The
 * bytes are read during the call only. Returns as gigvane_amp_call. */
typedef int (*gigvane_amp_upload_fn)(const char* op, const char* json_params, const void* pcm, size_t len,
                                     char** out);
GIGVANE_AMP_EXPORT int gigvane_amp_upload(const char* op, const char* json_params, const void* pcm, size_t len,
                                          char** out);

/* Releases a text that gigvane_amp_call or gigvane_amp_upload handed out. */
typedef void (*gigvane_amp_free_fn)(char* text);
GIGVANE_AMP_EXPORT void gigvane_amp_free(char* text);

/* The folder the engine finds amp captures ("amps") and cabinet responses
 * ("cabs") in from now on: the agent's installed model pack. NULL or empty:
 * back to GIGVANE_MODELS_DIR, else the development folder. Needs nothing
 * initialised; an operation running at the same time reads the old or the
 * new folder. */
typedef void (*gigvane_amp_set_models_dir_fn)(const char* dir);
GIGVANE_AMP_EXPORT void gigvane_amp_set_models_dir(const char* dir);

#ifdef __cplusplus
}
#endif

#endif /* GIGVANE_AMP_ENGINE_ABI_H */
