#pragma once
// The demo console (scripts/run.sh): a page that plays the web editor against
// a simulated R.Evod and cloud. Served as "/console" only when the setting
// GIGVANE_CONSOLE_HTML names its file; an agent as users run it has no such
// page.

namespace gv::agent {

// Registers the page when GIGVANE_CONSOLE_HTML is set and not empty. The file
// is read at each request; a missing file answers like a path without a route.
void install_console_page();

}  // namespace gv::agent
