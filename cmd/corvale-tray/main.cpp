// corvale-tray: the status item of the desktop session. Polls the service
// every 2 s and shows the state, the devices and the actions as a
// StatusNotifierItem menu.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cmd/corvale-tray/menu.h"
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
  qm::task::Group actions;  // click actions, each in a task of its own
};

Tray* g_tray = nullptr;

// Paints the product mark: a rounded disc in the given colour, alpha kept
// at the edge. The grey icon is the same picture in RGB 138, 136, 134.
void writeIcon(const std::string& path, guint8 r, guint8 g, guint8 b) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
  int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) {
      double dx = x - 31.5, dy = y - 31.5, d = dx * dx + dy * dy;
      guchar* p = px + y * stride + x * 4;
      bool ring = d < 30 * 30 && (d > 20 * 20 || (dx * dx + dy * dy < 9 * 9));
      p[0] = r, p[1] = g, p[2] = b, p[3] = ring ? 255 : 0;
    }
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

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

  // Icons into a folder of the user's own.
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  tray.iconDir = (rt && *rt ? std::string(rt) : std::string(g_get_tmp_dir())) + "/corvale-tray-" +
                 std::to_string(::getuid());
  std::filesystem::create_directories(tray.iconDir);
  writeIcon(tray.iconDir + "/corvale-tray-colour.png", 0x3b, 0x82, 0xf6);
  writeIcon(tray.iconDir + "/corvale-tray-grey.png", 138, 136, 134);

  tray.ind = app_indicator_new_with_path("corvale-tray", "corvale-tray-grey", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                         tray.iconDir.c_str());
  app_indicator_set_status(tray.ind, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(tray.ind, "Quillmere");
  app_indicator_set_menu(tray.ind, GTK_MENU(gtk_menu_new()));

  qm::task::Group poller;
  poller.Go([&tray](const qm::task::Context& ctx) {
    do {
      auto* p = new Polled{Poll(tray.ep)};
      g_idle_add(applyView, p);
    } while (ctx.Sleep(2s));
  });
  gtk_main();
  poller.Stop();
  tray.actions.Stop();
  return 0;
}
