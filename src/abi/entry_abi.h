/* The payload's C interface, as the host sees it.
 *
 * The payload is the shared library "agent_main.so" (no "lib" prefix). The
 * host loads it by path with dlopen() and looks these symbols up with
 * dlsym(); it never links against it. Nothing but C types crosses this
 * boundary and no C++ exception leaves any of these functions.
 *
 * Loading stage: fixing the agent's constants (GIGVANE_HOST_VERSION is read
 * here), building the outbound HTTPS client and trying to bring up the
 * optional amp engine. It runs at most once per loaded library; both
 * gigvane_agent_load() and gigvane_agent_main() perform it, the second call
 * reuses the outcome of the first.
 *
 * Threads: call these from the host's main thread. gigvane_agent_main() runs
 * the tray loop on the calling thread.
 */
#ifndef GIGVANE_AGENT_ENTRY_ABI_H
#define GIGVANE_AGENT_ENTRY_ABI_H

#include <stddef.h>

#if defined(__GNUC__)
#define GIGVANE_AGENT_EXPORT __attribute__((visibility("default")))
#else
#define GIGVANE_AGENT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The payload archive: the member the host loads (an archive without it is
 * no payload), the manifest member and the common file extension of the
 * payload files app, app_next and app_prev. */
#define GIGVANE_PAYLOAD_ENTRY_MEMBER "agent_main.so"
#define GIGVANE_PAYLOAD_MANIFEST_MEMBER "manifest.json"
#define GIGVANE_PAYLOAD_EXTENSION ".gvp"

/* Symbol names, for dlsym(). */
#define GIGVANE_AGENT_MAIN_SYMBOL "gigvane_agent_main"
#define GIGVANE_AGENT_LOAD_SYMBOL "gigvane_agent_load"
#define GIGVANE_AGENT_VERSION_SYMBOL "gigvane_agent_version"
#define GIGVANE_AGENT_LAST_ERROR_SYMBOL "gigvane_agent_last_error"
#define GIGVANE_SELFCHECK_PROBE_SYMBOL "gigvane_selfcheck_probe"

/* Performs the loading stage, then the agent's start-up, and runs it until
 * the agent ends without "Quit" (another agent holds the loopback port, or
 * the headless wait was interrupted with SIGINT). "Quit" in the tray menu and
 * a payload restart end the process from inside and never return here.
 *
 * Returns 0 on a normal return of the start-up. Returns a non-zero status
 * when loading or start-up failed; the failure's message was written to
 * standard error and is available from gigvane_agent_last_error(). argv may
 * be NULL when argc is 0; the arguments are currently unused. */
typedef int (*gigvane_agent_main_fn)(int argc, char** argv);
GIGVANE_AGENT_EXPORT int gigvane_agent_main(int argc, char** argv);

/* Performs only the loading stage, without starting anything (the host's
 * self-check). Returns 0 on success. On failure returns non-zero and, when
 * err is not NULL and errlen > 0, writes the failure's message to err as a
 * NUL-terminated string truncated to errlen - 1 bytes. An absent amp engine
 * is not a failure. */
typedef int (*gigvane_agent_load_fn)(char* err, size_t errlen);
GIGVANE_AGENT_EXPORT int gigvane_agent_load(char* err, size_t errlen);

/* The payload's version (AGENT_VERSION), a static NUL-terminated string that
 * lives as long as the library stays loaded. Needs no loading stage. */
typedef const char* (*gigvane_agent_version_fn)(void);
GIGVANE_AGENT_EXPORT const char* gigvane_agent_version(void);

/* The message of the last failure reported by gigvane_agent_main() or
 * gigvane_agent_load(), or "" when none. Static storage; valid until the next
 * call into the library. */
typedef const char* (*gigvane_agent_last_error_fn)(void);
GIGVANE_AGENT_EXPORT const char* gigvane_agent_last_error(void);

/* The self-check asks the payload about one component at a time, host
 * components first, in the order of these lists. The amp labels are answered
 * by the amp engine when the payload carries one, and are MISSING otherwise;
 * any other label is MISSING. For MISSING and FAILING, when msg is not NULL
 * and msglen > 0, msg gets the reason as a NUL-terminated string truncated to
 * msglen - 1 bytes. Call after gigvane_agent_load(), from the host's main
 * thread. */
#define GIGVANE_SELFCHECK_HOST_LABELS "sqlite", "tray", "image", "image-draw", "http-date", "http-server"
#define GIGVANE_SELFCHECK_AMP_LABELS \
  "arrays", "dsp-filters", "libsndfile", "nam_rt", "portaudio", "amp_spike", "amp_fx", "amp_engine"
#define GIGVANE_PROBE_USABLE 0  /* present and working on this machine */
#define GIGVANE_PROBE_MISSING 1 /* not part of this build */
#define GIGVANE_PROBE_FAILING 2 /* present but failing here */
typedef int (*gigvane_selfcheck_probe_fn)(const char* label, char* msg, size_t msglen);
GIGVANE_AGENT_EXPORT int gigvane_selfcheck_probe(const char* label, char* msg, size_t msglen);

#ifdef __cplusplus
}
#endif

#endif /* GIGVANE_AGENT_ENTRY_ABI_H */
