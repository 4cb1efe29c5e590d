#include "agent_main/core/core_login_item.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

// A value of the Exec key. Arguments with reserved characters are quoted,
// and inside quotes ", `, $ and \ take a backslash; then the general string
// escapes apply to the whole value (so a literal backslash in a quoted path
// ends up as four), and "%" is doubled because it starts a field code.
std::string desktop_exec_value(const std::string& path) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  if (path.find_first_of(reserved) == std::string::npos) {
    arg = path;
  } else {
    arg = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  }
  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Creates the file only when it does not exist (O_EXCL), so a file that
// appears between the check and the write is never overwritten either.
void write_new_file(const fs::path& file, const std::string& content) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A half-written entry would start nothing and block a later retry.
  if (!ok) ::unlink(file.c_str());
}

void ensure_file(const fs::path& dir, const fs::path& file, const std::string& content) noexcept {
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (fs::exists(file, ec) || ec) return;
    write_new_file(file, content);
  } catch (...) {
  }
}

}  // namespace

// The packaged program is the installed host running the payload it keeps in
// the per-user payload folder: the host exports GIGVANE_PAYLOAD_FILE only when
// it starts a payload from there. A host that runs out of a CMake build tree
// (CMakeCache.txt in its folder or one of its parents) is a developer's build
// and must not register itself to start at every login.
bool is_packaged(const StartupEnv& env) {
  if (env.payload_file.empty() || env.executable.empty() || !env.executable.is_absolute())
    return false;
  std::error_code ec;
  for (fs::path dir = env.executable.parent_path();; dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return false;
    if (dir == dir.root_path() || dir.empty()) break;
  }
  return true;
}

fs::path linux_autostart_dir(std::string_view xdg_config_home, std::string_view home) {
  const fs::path base = xdg_config_home.empty() ? fs::path(home) / ".config" : fs::path(xdg_config_home);
  return base / "autostart";
}

std::string linux_autostart_entry(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=gigvane agent\n"
         "Comment=Connects gigvane in your browser to this computer\n"
         "Exec=" + desktop_exec_value(executable.string()) + "\n"
         "Icon=gigvane-agent\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string macos_launch_agent_plist(std::string_view label, const fs::path& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "  <key>Label</key><string>" + xml_escape(label) + "</string>\n"
         "  <key>ProgramArguments</key><array><string>" + xml_escape(executable.string()) +
         "</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><false/>\n"
         "</dict></plist>\n";
}

void ensure_linux_autostart(const fs::path& dir, const fs::path& executable) noexcept {
  try {
    ensure_file(dir, dir / kAutostartFileName, linux_autostart_entry(executable));
  } catch (...) {
  }
}

void ensure_macos_login_item(const fs::path& launch_agents_dir, std::string_view label,
                             const fs::path& executable) noexcept {
  try {
    ensure_file(launch_agents_dir, launch_agents_dir / (std::string(label) + ".plist"),
                macos_launch_agent_plist(label, executable));
  } catch (...) {
  }
}

void ensure_login_items(const StartupEnv& env, const StartupConfig& cfg) noexcept {
  try {
    if (!is_packaged(env)) return;
#if defined(__APPLE__)
    if (!env.home.empty())
      ensure_macos_login_item(fs::path(env.home) / "Library" / "LaunchAgents",
                              cfg.launch_agent_label, env.executable);
#elif defined(__linux__)
    (void)cfg;
    if (!env.xdg_config_home.empty() || !env.home.empty())
      ensure_linux_autostart(linux_autostart_dir(env.xdg_config_home, env.home), env.executable);
#else
    (void)cfg;
#endif
  } catch (...) {
  }
}

}  // namespace gv::agent
