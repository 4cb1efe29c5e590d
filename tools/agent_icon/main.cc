// gv-agent-icon: writes the tray icon (64 x 64 RGBA) as a PNG file, for the
// installed program's icon theme entry "gigvane-agent".
//
//   gv-agent-icon OUT.png

#include <cstdio>
#include <exception>

#include "agent_main/core/core_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gv-agent-icon OUT.png\n");
    return 2;
  }
  try {
    gv::agent::write_png(gv::agent::tray_image(), argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gv-agent-icon: %s\n", e.what());
    return 1;
  }
  return 0;
}
