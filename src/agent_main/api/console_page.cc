/*
 * Registers a page provider only when the console_html setting names a file; the provider rereads
 * that file, as raw bytes, on every call and yields nothing when the file cannot be opened.
 */
#include "agent_main/api/console_page.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "agent_main/api/api_routes.h"
#include "common/settings.h"

namespace gv::agent {

void install_console_page() {
  const std::string file = settings().console_html;
  if (file.empty()) return;
  operations().register_console_page([file]() -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
}

}  // namespace gv::agent
