#include "agent_main/core/core_tray.h"

#include <glib-unix.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "agent_main/core/core_icon.h"
#include "common/log.h"
#include "platform/spawn.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndicatorId = "gigvane";
constexpr const char* kTooltip = "gigvane agent";
constexpr const char* kIconName = "gigvane-tray";

// The icon and everything its menu needs. Created and changed on the main
// thread only; other threads only learn whether it exists.
struct TrayIcon {
  StartupConfig cfg;
  UpdateHooks update;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* update_item = nullptr;
  std::string update_text;
};

// _icon: published once, fully built, with a release store; readers on other
// threads acquire it. Never freed: the process ends with the icon.
std::atomic<TrayIcon*> g_icon{nullptr};
std::atomic<bool> g_balloons{false};

std::optional<std::string> recorded_version(const TrayIcon& icon) {
  if (!icon.update.recorded_version) return std::nullopt;
  try {
    return icon.update.recorded_version();
  } catch (...) {
    return std::nullopt;
  }
}

void refresh(TrayIcon& icon) {
  std::string text = update_item_text(recorded_version(icon));
  if (text == icon.update_text) return;
  icon.update_text = std::move(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM(icon.update_item), icon.update_text.c_str());
}

TrayIcon* main_thread_icon() { return g_icon.load(std::memory_order_acquire); }

void on_update(GtkMenuItem*, gpointer data) {
  auto* icon = static_cast<TrayIcon*>(data);
  try {
    // The whole update runs here, on the tray's thread; the menu waits.
    if (recorded_version(*icon)) {
      if (icon->update.do_update) icon->update.do_update();
    } else if (icon->update.check_update) {
      icon->update.check_update();
    }
  } catch (const std::exception& e) {
    gv::log(std::string("update from the tray failed: ") + e.what());
  } catch (...) {
  }
  refresh(*icon);
}

void on_show_log(GtkMenuItem*, gpointer data) {
  open_url(log_page_url(static_cast<TrayIcon*>(data)->cfg));
}

void on_open_editor(GtkMenuItem*, gpointer data) {
  open_url(static_cast<TrayIcon*>(data)->cfg.editor_origin);
}

void on_quit(GtkMenuItem*, gpointer data) {
  auto* icon = static_cast<TrayIcon*>(data);
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
  std::fflush(stdout);
  // At once: no thread is waited for and no clean-up runs.
  _exit(0);
}

void on_menu_show(GtkWidget*, gpointer data) { refresh(*static_cast<TrayIcon*>(data)); }

gboolean on_refresh_timer(gpointer data) {
  refresh(*static_cast<TrayIcon*>(data));
  return G_SOURCE_CONTINUE;
}

// Balloons are shown on the tray's thread only: the notifier copies the texts
// and queues them to the main loop, so other threads never touch libnotify.
struct Balloon {
  std::string message;
  std::string title;
};

gboolean show_balloon(gpointer data) {
  std::unique_ptr<Balloon> b(static_cast<Balloon*>(data));
  if (!g_balloons.load(std::memory_order_acquire)) return G_SOURCE_REMOVE;
  NotifyNotification* n = notify_notification_new(b->title.c_str(), b->message.c_str(), nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err) && err) g_error_free(err);  // no daemon: log line only
  g_object_unref(n);
  return G_SOURCE_REMOVE;
}

void queue_balloon(const char* message, const char* title) noexcept {
  try {
    if (!g_balloons.load(std::memory_order_acquire)) return;
    auto* b = new Balloon{message ? message : "", title ? title : ""};
    // On the tray's own thread (a menu action, such as an update that runs
    // there for minutes) show it now: the loop is not free to run it later.
    if (g_main_context_is_owner(g_main_context_default())) {
      show_balloon(b);
    } else {
      g_idle_add(show_balloon, b);
    }
  } catch (...) {
  }
}

// The icon file the tray host reads by name. It lives in the user's private
// runtime folder and must outlive the icon, which ends only with the process.
fs::path write_icon_file() {
  const fs::path dir = fs::path(g_get_user_runtime_dir()) / "gigvane-agent";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw TrayUnavailable("cannot create " + dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw TrayUnavailable(dir.string() + " is not a folder of this user");
  const fs::path file = dir / (std::string(kIconName) + ".png");
  const fs::path tmp = dir / (std::string(kIconName) + ".png." + std::to_string(::getpid()));
  write_png(tray_image(), tmp);
  fs::rename(tmp, file);
  return dir;
}

GtkWidget* add_item(GtkWidget* menu, const std::string& text, GCallback action, TrayIcon* icon) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  if (action) {
    g_signal_connect(item, "activate", action, icon);
  } else {
    gtk_widget_set_sensitive(item, FALSE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

struct HideRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean hide_on_main(gpointer data) {
  auto* req = static_cast<std::shared_ptr<HideRequest>*>(data);
  g_balloons.store(false, std::memory_order_release);
  gv::set_notifier(nullptr);
  if (TrayIcon* icon = main_thread_icon())
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
  {
    std::lock_guard lock((*req)->mu);
    (*req)->done = true;
  }
  (*req)->cv.notify_all();
  delete req;
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string update_item_text(const std::optional<std::string>& recorded) {
  return recorded ? "⬆ Update to " + *recorded : std::string("✓ Up to date");
}

std::string version_item_text(std::string_view agent_version, std::string_view host_version) {
  std::string text = "Agent v" + std::string(agent_version);
  if (!host_version.empty()) text += " (host " + std::string(host_version) + ")";
  return text;
}

std::string log_page_url(const StartupConfig& cfg) {
  return "http://" + cfg.host + ":" + std::to_string(cfg.port) + "/log";
}

void open_url(const std::string& url) noexcept {
  // The browser's chatter must not mix with the agent's console lines.
  (void)spawn_detached("xdg-open", {"xdg-open", url}, {.quiet_stdout = true});
}

void run_tray(const StartupConfig& cfg, const UpdateHooks& update, const TrayOptions& opts) {
  if (main_thread_icon()) throw std::logic_error("the tray icon already exists");
  if (!gtk_init_check(nullptr, nullptr)) throw TrayUnavailable("cannot open a display");

  const fs::path icon_dir = write_icon_file();

  auto* icon = new TrayIcon{.cfg = cfg, .update = update};
  icon->menu = gtk_menu_new();
  icon->update_text = update_item_text(recorded_version(*icon));
  icon->update_item = add_item(icon->menu, icon->update_text, G_CALLBACK(on_update), icon);
  add_item(icon->menu, "Show log", G_CALLBACK(on_show_log), icon);
  add_item(icon->menu, "Open gigvane", G_CALLBACK(on_open_editor), icon);
  add_item(icon->menu, version_item_text(cfg.agent_version, cfg.host_version), nullptr, icon);
  add_item(icon->menu, "Quit", G_CALLBACK(on_quit), icon);
  g_signal_connect(icon->menu, "show", G_CALLBACK(on_menu_show), icon);

  icon->indicator = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon->indicator) throw TrayUnavailable("cannot create the tray icon");
  app_indicator_set_icon_theme_path(icon->indicator, icon_dir.c_str());
  app_indicator_set_icon_full(icon->indicator, kIconName, kTooltip);
  app_indicator_set_title(icon->indicator, kTooltip);
  app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);

  g_timeout_add_seconds(opts.refresh_seconds, on_refresh_timer, icon);

  // Balloons need only the session bus; without a notification daemon each
  // show fails quickly and the notification stays a log line.
  g_icon.store(icon, std::memory_order_release);
  if (notify_is_initted() || notify_init(kTooltip)) {
    g_balloons.store(true, std::memory_order_release);
    gv::set_notifier(&queue_balloon);
  }

  if (opts.on_ready) {
    auto* ready = new std::function<void()>(opts.on_ready);
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
          (*fn)();
          return G_SOURCE_REMOVE;
        },
        ready);
  }
  // Ctrl+C and SIGTERM end the loop; start-up then stops the listeners in order.
  for (const int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  // An interrupt caught while the agent was starting ends the loop at once.
  if (interrupt_pending()) {
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  gtk_main();
}

bool tray_icon_present() noexcept { return g_icon.load(std::memory_order_acquire) != nullptr; }

void tray_hide_icon() noexcept {
  try {
    if (!tray_icon_present()) return;
    auto req = std::make_shared<HideRequest>();
    GMainContext* ctx = g_main_context_default();
    if (g_main_context_is_owner(ctx)) {
      hide_on_main(new std::shared_ptr<HideRequest>(req));
      return;
    }
    g_main_context_invoke(ctx, hide_on_main, new std::shared_ptr<HideRequest>(req));
    std::unique_lock lock(req->mu);
    req->cv.wait_for(lock, std::chrono::seconds(1), [&] { return req->done; });
  } catch (...) {
  }
}

std::vector<TrayMenuItem> tray_menu_items() {
  std::vector<TrayMenuItem> items;
  TrayIcon* icon = main_thread_icon();
  if (!icon) return items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(icon->menu));
  for (GList* l = children; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    items.push_back({label ? label : "", gtk_widget_get_sensitive(w) != FALSE});
  }
  g_list_free(children);
  return items;
}

void tray_activate_item(size_t index) {
  TrayIcon* icon = main_thread_icon();
  if (!icon) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(icon->menu));
  if (GList* l = g_list_nth(children, static_cast<guint>(index))) {
    if (gtk_widget_get_sensitive(GTK_WIDGET(l->data))) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
  }
  g_list_free(children);
}

void tray_refresh_menu() {
  if (TrayIcon* icon = main_thread_icon()) refresh(*icon);
}

}  // namespace gv::agent
