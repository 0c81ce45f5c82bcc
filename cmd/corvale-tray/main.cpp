// corvale-tray: the status item of the desktop session. Polls the service
// every 2 s and shows the state, the devices and the actions as a
// StatusNotifierItem menu.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cmd/corvale-tray/icons.h"
#include "cmd/corvale-tray/menu.h"
#include "internal/files/files.h"
#include "internal/task/context.h"
#include "internal/task/group.h"

namespace {

using namespace qm::tray;
using namespace std::chrono_literals;

struct Tray {
  Endpoint ep;
  RenderEnv env;
  Session session;
  AppIndicator* ind = nullptr;
  std::string iconDir;
  std::string key;
  bool first = true;
  bool toldNoHost = false;
  qm::task::Group actions;  // click actions, each in a task of its own
};

Tray* g_tray = nullptr;

struct Click {
  Action action;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<Click*>(data);
  Action a = c->action;
  if (a.kind == Action::Quit) {
    gtk_main_quit();
    return;
  }
  g_tray->actions.Go([a](const qm::task::Context&) { Run(a, g_tray->ep, g_tray->session); });
}

GtkWidget* build(const std::vector<Item>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : items) {
    GtkWidget* w;
    if (it.kind == Item::Separator) {
      w = gtk_separator_menu_item_new();
    } else if (it.kind == Item::Check) {
      w = gtk_check_menu_item_new_with_label(it.title.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
    } else {
      w = gtk_menu_item_new_with_label(it.title.c_str());
    }
    if (!it.tooltip.empty()) gtk_widget_set_tooltip_text(w, it.tooltip.c_str());
    if (it.disabled) gtk_widget_set_sensitive(w, FALSE);
    if (!it.submenu.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(it.submenu));
    if (it.action.kind != Action::None) {
      auto* c = new Click{it.action};
      g_signal_connect_data(w, "activate", G_CALLBACK(onActivate), c,
                            [](gpointer d, GClosure*) { delete static_cast<Click*>(d); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

struct Polled {
  View view;
};

gboolean applyView(gpointer data) {
  std::unique_ptr<Polled> p(static_cast<Polled*>(data));
  std::string k = Key(p->view);
  if (!g_tray->first && k == g_tray->key) return G_SOURCE_REMOVE;
  g_tray->first = false;
  g_tray->key = k;
  Menu m = Render(p->view, g_tray->env);
  app_indicator_set_icon_full(g_tray->ind, m.icon == Icon::Colour ? "corvale-tray-colour" : "corvale-tray-grey",
                              m.tooltip.c_str());
  app_indicator_set_title(g_tray->ind, m.tooltip.c_str());
  // The indicator owns the new menu; the old one goes with its click data.
  app_indicator_set_menu(g_tray->ind, GTK_MENU(build(m.items)));
  return G_SOURCE_REMOVE;
}

// A status item is seen only where a status-notifier host (a panel) has
// registered with the session's watcher; without one the tray says so once.
void noHost() {
  if (g_tray->toldNoHost) return;
  g_tray->toldNoHost = true;
  std::fprintf(stderr, "corvale-tray: no status-notifier host in this session shows the tray icon\n");
}

void onWatcher(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer) {
  g_dbus_connection_call(
      conn, owner, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        bool host = false;
        if (r) {
          GVariant* v = nullptr;
          g_variant_get(r, "(v)", &v);
          host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
          g_variant_unref(v);
          g_variant_unref(r);
        }
        if (!host) noHost();
      },
      nullptr);
}

void watchHost() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    noHost();
    return;
  }
  g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE, onWatcher,
                                 [](GDBusConnection*, const gchar*, gpointer) { noHost(); }, nullptr, nullptr);
  g_object_unref(bus);
}

std::string appPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto desktop = self.parent_path() / "desktop";
  return ::access(desktop.c_str(), X_OK) == 0 ? desktop.string() : "";
}

void spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    std::fprintf(stderr, "corvale-tray: %s\n", err->message);
    g_error_free(err);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Tray tray;
  g_tray = &tray;
  if (const char* p = std::getenv("CORVALE_TOKEN_FILE"); p && *p) tray.ep.tokenPath = p;
  tray.env.appPath = appPath();
  const char* dash = std::getenv("CORVALE_DASHBOARD_URL");
  tray.env.dashboardURL = dash && *dash ? dash : QM_DASHBOARD_URL;
  tray.session.logf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  tray.session.openURL = [](const std::string& u) { spawn({"xdg-open", u}); };
  tray.session.openApp = [](const std::string& path) { spawn({path}); };
  tray.session.copyText = [](const std::string& text) {
    auto* copy = new std::string(text);
    g_idle_add(
        [](gpointer d) -> gboolean {
          std::unique_ptr<std::string> t(static_cast<std::string*>(d));
          gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), t->c_str(), -1);
          return G_SOURCE_REMOVE;
        },
        copy);
  };

  // The icons go into a fresh folder of the user's own: the session's
  // runtime folder when it has a safe one, else the temporary folder.
  std::string base = g_get_tmp_dir();
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && qm::files::CheckOwnedDir(rt, S_IWGRP | S_IWOTH))
    base = rt;
  auto dir = MakeIconDir(base);
  if (!dir) {
    std::fprintf(stderr, "corvale-tray: %s\n", dir.error().message().c_str());
    return 1;
  }
  tray.iconDir = *dir;
  for (auto [name, rgb] : {std::pair{"corvale-tray-colour.png", kBrand}, std::pair{"corvale-tray-grey.png", kGrey}}) {
    auto png = MarkPNG(rgb[0], rgb[1], rgb[2]);
    auto w = png ? WriteIcon(tray.iconDir, name, *png) : qm::errors::Expected<void>(std::unexpected(png.error()));
    if (!w) std::fprintf(stderr, "corvale-tray: %s\n", w.error().message().c_str());
  }

  tray.ind = app_indicator_new_with_path("corvale-tray", "corvale-tray-grey", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                         tray.iconDir.c_str());
  app_indicator_set_status(tray.ind, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(tray.ind, "Quillmere");
  app_indicator_set_menu(tray.ind, GTK_MENU(gtk_menu_new()));

  watchHost();
  // A signal ends the run like "Exit", so that the icons go with it.
  for (int sig : {SIGINT, SIGTERM})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);

  qm::task::Group poller;
  poller.Go([&tray](const qm::task::Context& ctx) {
    qm::task::Every(ctx, 2s, [&tray] { g_idle_add(applyView, new Polled{Poll(tray.ep)}); });
  });
  gtk_main();
  poller.Stop();
  tray.actions.Stop();
  RemoveIconDir(tray.iconDir);
  return 0;
}
