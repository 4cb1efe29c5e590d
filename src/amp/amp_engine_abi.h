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
 * Threads: call these from one control thread at a time (the host's main
 * thread during the self-check); never from an audio callback.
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
#define GIGVANE_AMP_ABI_VERSION 1

/* Symbol names, for dlsym(). */
#define GIGVANE_AMP_ABI_VERSION_SYMBOL "gigvane_amp_abi_version"
#define GIGVANE_AMP_PROBE_SYMBOL "gigvane_amp_probe"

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

#ifdef __cplusplus
}
#endif

#endif /* GIGVANE_AMP_ENGINE_ABI_H */
