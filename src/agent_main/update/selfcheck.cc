/*
 * Answers the host's self-check one label at a time. probe_component sends built-in labels to
 * small local probes that really exercise the library: sqlite, GTK, cairo, the HTTP date parser
 * and an asio listener. The amp labels go to an AmpProbe set by set_amp_probe; it is copied under
 * g_amp_mu and called outside the lock. The C entry point turns the result, or any exception, into
 * an outcome number and a truncated message.
 */
#include "agent_main/update/selfcheck.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <memory>
#include <mutex>

#include "device/http_date.h"
#include "platform/sqlite.h"

namespace gv::agent {

namespace {

std::mutex g_amp_mu;
AmpProbe* g_amp_probe = nullptr;  // guarded by g_amp_mu; never freed

ProbeResult usable() { return {}; }
ProbeResult failing(std::string why) { return {ProbeOutcome::kFailing, std::move(why)}; }
ProbeResult missing(std::string why) { return {ProbeOutcome::kMissing, std::move(why)}; }

// Only SqliteError becomes "failing" here; any other exception reaches gigvane_selfcheck_probe,
// which also reports it as failing, with its what() text.
ProbeResult probe_sqlite() {
  try {
    SqliteDb db(":memory:", SqliteDb::Mode::read_write_create);
    db.exec("select 1");
  } catch (const SqliteError& e) {
    return failing(e.what());
  }
  return usable();
}

ProbeResult probe_tray() {
  // The tray needs a desktop session; without one the agent runs headless.
  if (!gtk_init_check(nullptr, nullptr)) return failing("no display for the tray icon");
  return usable();
}

ProbeResult probe_image() {
  // The surface status is read before the surface is destroyed, so the surface is freed on both
  // the success and the failure path.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  const cairo_status_t st = cairo_surface_status(s);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return failing(cairo_status_to_string(st));
  return usable();
}

ProbeResult probe_image_draw() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(s);
  cairo_move_to(cr, 2, 2);
  cairo_line_to(cr, 14, 2);
  cairo_line_to(cr, 8, 14);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_fill(cr);
  const cairo_status_t st = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // ARGB32 uses 4 bytes per pixel, so this is pixel (8, 6). The triangle (2,2),(14,2),(8,14) spans
  // x from 4 to 12 at y = 6, so a working fill leaves alpha 255 there.
  const bool drawn = px && px[6 * stride + 8 * 4 + 3] == 255;  // alpha inside the triangle
  cairo_surface_destroy(s);
  // The context status was saved before cairo_destroy, so a drawing error is reported even though
  // the context is gone.
  if (st != CAIRO_STATUS_SUCCESS) return failing(cairo_status_to_string(st));
  if (!drawn) return failing("a filled polygon left no pixels");
  return usable();
}

ProbeResult probe_http_date() {
  const auto t = gv::device::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  // A null parse and a parse yielding a second count other than the expected one are both reported
  // as the same failure.
  if (!t || std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() != 784111777) {
    return failing("a known HTTP date parsed wrongly");
  }
  return usable();
}

ProbeResult probe_http_server() {
  try {
    boost::asio::io_context io;
    // Port 0 lets the OS choose a free port, so the probe never collides with the agent's own
    // listener; the acceptor closes when the scope ends.
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    return usable();
  } catch (const std::exception& e) {
    return failing(std::string("cannot listen on 127.0.0.1: ") + e.what());
  }
}

}  // namespace

void set_amp_probe(AmpProbe probe) {
  std::lock_guard lock(g_amp_mu);
  // After the first call, later calls overwrite the same heap object instead of allocating again.
  if (g_amp_probe) {
    *g_amp_probe = std::move(probe);
  } else {
    g_amp_probe = new AmpProbe(std::move(probe));
  }
}

ProbeResult probe_component(std::string_view label) {
  if (label == "sqlite") return probe_sqlite();
  if (label == "tray") return probe_tray();
  if (label == "image") return probe_image();
  if (label == "image-draw") return probe_image_draw();
  if (label == "http-date") return probe_http_date();
  if (label == "http-server") return probe_http_server();
  static constexpr std::string_view kAmpLabels[] = {GIGVANE_SELFCHECK_AMP_LABELS};
  if (std::find(std::begin(kAmpLabels), std::end(kAmpLabels), label) != std::end(kAmpLabels)) {
    AmpProbe probe;
    {
      std::lock_guard lock(g_amp_mu);
      // The probe is copied under the lock and called outside it, so a slow amp probe never blocks
      // set_amp_probe, and a replacement installed mid-call does not affect this call.
      if (g_amp_probe) probe = *g_amp_probe;
    }
    if (!probe) return missing("the amp engine is not part of this payload");
    return probe(label);
  }
  return missing("unknown component");
}

}  // namespace gv::agent

extern "C" GIGVANE_AGENT_EXPORT int gigvane_selfcheck_probe(const char* label, char* msg, size_t msglen) {
  try {
    // A null label becomes "", which matches no label and yields missing "unknown component".
    const gv::agent::ProbeResult r = gv::agent::probe_component(label ? label : "");
    // Passing "%s" keeps the message from being read as a format string; snprintf truncates to
    // msglen - 1 bytes and always null-terminates.
    if (msg && msglen > 0) std::snprintf(msg, msglen, "%s", r.message.c_str());
    return static_cast<int>(r.outcome);
  } catch (const std::exception& e) {
    if (msg && msglen > 0) std::snprintf(msg, msglen, "%s", e.what());
  } catch (...) {
    if (msg && msglen > 0) std::snprintf(msg, msglen, "unknown failure");
  }
  // Reached only after one of the catch blocks, so any exception maps to the failing outcome.
  return static_cast<int>(gv::agent::ProbeOutcome::kFailing);
}
