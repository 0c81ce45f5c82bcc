// desktop: the Quillmere window. A GTK window with a web view that shows the
// built-in web interface from the app's own URI scheme, the script-message
// bridge to the bound object `App`, and the status poll.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "desktop/app/app.h"
#include "desktop/app/reveal.h"
#include "desktop/assets/assets.h"
#include "desktop/remotehost.h"
#include "internal/task/group.h"
#include "internal/task/pool.h"

namespace {

using namespace qm::desktop;
using namespace std::chrono_literals;

constexpr const char* kScheme = "quillmere";
constexpr const char* kStartURL = "quillmere://app/index.html";

void logLine(const std::string& line) {
  std::time_t t = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
  std::fprintf(stderr, "%s %s\n", when, line.c_str());
}

std::atomic<bool> g_quitting{false};

// Runs fn on the GTK main thread and waits for it (at once when already
// there). Gives up waiting once the app is quitting.
template <class F>
auto onMain(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    F fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto fut = job->done.get_future();
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* j = static_cast<Job*>(d);
        if constexpr (std::is_void_v<R>) {
          j->fn();
          j->done.set_value();
        } else {
          j->done.set_value(j->fn());
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer d) { delete static_cast<Job*>(d); });
  while (fut.wait_for(100ms) != std::future_status::ready)
    if (g_quitting) return R();
  return fut.get();
}

std::string js(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }

class Window : public Shell {
 public:
  GtkApplication* gapp = nullptr;
  GtkWindow* win = nullptr;
  WebKitWebView* view = nullptr;

  void Eval(std::string script) {
    auto run = [this, s = std::move(script)] {
      if (view) webkit_web_view_evaluate_javascript(view, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    if (g_main_context_is_owner(g_main_context_default()))
      run();
    else
      onMain(run);
  }
  void Emit(const std::string& event, const Json& value) override {
    Eval(fmt::format("QM.bridge.emit({}, {});", js(event), js(value)));
  }
  bool OpenBrowser(const std::string& url) override {
    bool ok = true;
    onMain([&] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        logLine(fmt::format("open {}: {}", url, err->message));
        g_error_free(err);
        ok = false;
      }
    });
    return ok;
  }
  void SetClipboard(const std::string& text) override {
    onMain([&] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
  }
  std::uint64_t ClipboardChangeCount() override { return changes.load(); }
  std::string ClipboardImage() override {
    return onMain([] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      std::string out;
      // The owner's own PNG bytes when it offers them, else its image as PNG.
      if (GtkSelectionData* sd = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("image/png"))) {
        gint n = 0;
        const guchar* d = gtk_selection_data_get_data_with_length(sd, &n);
        if (d && n > 0) out.assign(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
        gtk_selection_data_free(sd);
        if (!out.empty()) return out;
      }
      GdkPixbuf* img = gtk_clipboard_wait_for_image(cb);
      if (!img) return out;
      gchar* buf = nullptr;
      gsize len = 0;
      if (gdk_pixbuf_save_to_buffer(img, &buf, &len, "png", nullptr, nullptr)) out.assign(buf, len);
      g_free(buf);
      g_object_unref(img);
      return out;
    });
  }
  bool SetClipboardImage(const std::string& png) override {
    return onMain([&] {
      // The bytes themselves go out as image/png, so that reading them back
      // gives the same image; other image types from a decoded copy.
      auto* held = new std::string(png);
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, 0);
      gint n = 0;
      GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
      gboolean ok = gtk_clipboard_set_with_data(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, static_cast<guint>(n),
          [](GtkClipboard*, GtkSelectionData* sd, guint, gpointer d) {
            auto* b = static_cast<std::string*>(d);
            gtk_selection_data_set(sd, gdk_atom_intern_static_string("image/png"), 8,
                                   reinterpret_cast<const guchar*>(b->data()), static_cast<gint>(b->size()));
          },
          [](GtkClipboard*, gpointer d) { delete static_cast<std::string*>(d); }, held);
      gtk_target_table_free(targets, n);
      gtk_target_list_unref(list);
      if (!ok) delete held;
      return ok == TRUE;
    });
  }
  std::optional<std::vector<std::string>> ClipboardTypes() override {
    return onMain([]() -> std::optional<std::vector<std::string>> {
      GdkAtom* atoms = nullptr;
      gint n = 0;
      if (!gtk_clipboard_wait_for_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &atoms, &n))
        return std::nullopt;
      std::vector<std::string> out;
      for (gint i = 0; i < n; i++) {
        gchar* name = gdk_atom_name(atoms[i]);
        out.emplace_back(name ? name : "");
        g_free(name);
      }
      g_free(atoms);
      return out;
    });
  }
  std::string ClipboardText() override {
    return onMain([] {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string out = t ? t : "";
      g_free(t);
      return out;
    });
  }
  void Show() override {
    onMain([this] {
      gtk_window_deiconify(win);
      gtk_window_present(win);
    });
  }
  void Minimise() override { onMain([this] { gtk_window_iconify(win); }); }
  void Quit() override {
    onMain([this] { g_application_quit(G_APPLICATION(gapp)); });
  }
  void Focus() override {
    onMain([this] {
      gtk_window_deiconify(win);
      gtk_window_present(win);
      centerLocked();
      gtk_window_set_keep_above(win, TRUE);
      g_timeout_add(400, [](gpointer w) -> gboolean {
        gtk_window_set_keep_above(GTK_WINDOW(w), FALSE);
        return G_SOURCE_REMOVE;
      }, win);
    });
  }
  void SetMinSize(int w, int h) override {
    onMain([&] {
      GdkGeometry g{};
      g.min_width = w;
      g.min_height = h;
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    });
  }
  void SetSize(int w, int h) override { onMain([&] { gtk_window_resize(win, w, h); }); }
  void Center() override { onMain([this] { centerLocked(); }); }
  void SetFullscreen(bool on) override {
    onMain([&] { on ? gtk_window_fullscreen(win) : gtk_window_unfullscreen(win); });
  }
  bool FullscreenOrMaximised() override {
    return onMain([this] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
      if (!gw) return false;
      auto st = gdk_window_get_state(gw);
      return (st & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) != 0;
    });
  }
  std::vector<Screen> Screens() override {
    return onMain([this] {
      std::vector<Screen> out;
      GdkDisplay* d = gdk_display_get_default();
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
      GdkMonitor* cur = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
      GdkMonitor* prim = gdk_display_get_primary_monitor(d);
      for (int i = 0; i < gdk_display_get_n_monitors(d); i++) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        out.push_back({r.width, r.height, m == cur, m == prim});
      }
      return out;
    });
  }
  std::vector<std::string> PickFiles(const std::string& title) override {
    return onMain([&] {
      std::vector<std::string> out;
      GtkFileChooserNative* fc =
          gtk_file_chooser_native_new(title.c_str(), win, GTK_FILE_CHOOSER_ACTION_OPEN, "_Send", "_Cancel");
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(fc), TRUE);
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(fc));
        for (GSList* l = files; l; l = l->next) {
          out.emplace_back(static_cast<char*>(l->data));
          g_free(l->data);
        }
        g_slist_free(files);
      }
      g_object_unref(fc);
      return out;
    });
  }
  void Reveal(const std::string& path) override {
    // The file selected in the session's file manager; else its folder.
    auto shown = ShowInFileManager(path);
    if (shown) return;
    logLine(fmt::format("show file: {}", shown.error()));
    gchar* uri = g_filename_to_uri(std::filesystem::path(path).parent_path().c_str(), nullptr, nullptr);
    if (!uri) return;
    OpenBrowser(uri);
    g_free(uri);
  }
  void Notify(const std::string& title, const std::string& body) override {
    onMain([&] {
      if (!notifyReady()) return;
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      GError* err = nullptr;
      if (!notify_notification_show(n, &err)) {
        logLine(fmt::format("notification: {}", err->message));
        g_error_free(err);
      }
      g_object_unref(n);
    });
  }
  std::optional<std::string> AskPassword(const std::string& title, const std::string& message) override {
    auto typed = askPasswords(title, message, {nullptr});
    if (!typed) return std::nullopt;
    return std::move((*typed)[0]);
  }
  std::optional<std::pair<std::string, std::string>> AskNewPassword(const std::string& title,
                                                                    const std::string& message) override {
    auto typed = askPasswords(title, message, {"Password", "Type it again"});
    if (!typed) return std::nullopt;
    return std::pair{std::move((*typed)[0]), std::move((*typed)[1])};
  }
  void NotifyFile(const std::string& title, const std::string& body, const std::string& path) override {
    onMain([&] {
      if (!notifyReady()) return;
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      // Clicking the notice shows the file; the path travels with it.
      struct Shown {
        Window* w;
        std::string path;
      };
      notify_notification_add_action(
          n, "default", "Show",
          [](NotifyNotification*, char*, gpointer d) {
            // Off the main thread: the file manager may take a moment.
            auto* s = static_cast<Shown*>(d);
            s->w->reveals.Go([w = s->w, path = s->path](const qm::task::Context&) { w->Reveal(path); });
          },
          new Shown{this, path}, [](gpointer d) { delete static_cast<Shown*>(d); });
      GError* err = nullptr;
      if (!notify_notification_show(n, &err)) {
        logLine(fmt::format("notification: {}", err->message));
        g_error_free(err);
        g_object_unref(n);
        return;
      }
      // Kept until it closes, so that a click still reaches it.
      g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* done, gpointer) { g_object_unref(done); }),
                       nullptr);
    });
  }
  qm::errors::Expected<void> Relaunch() override {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return qm::errors::Fail("find the program: {}", ec.message());
    std::string exe = self.string();
    gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"),
                     const_cast<gchar*>("sleep 1; exec \"$0\""), exe.data(), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      auto e = qm::errors::Errorf("{}", err->message);
      g_error_free(err);
      return std::unexpected(e);
    }
    return {};
  }

  // Moves with every new owner of the clipboard (the GTK main thread counts).
  std::atomic<std::uint64_t> changes{1};
  // Files shown from clicked notices, each on a task of its own.
  qm::task::Group reveals;

 private:
  // One modal dialog with a hidden entry per label (a null label: an entry
  // without one); the texts typed, or none when cancelled.
  std::optional<std::vector<std::string>> askPasswords(const std::string& title, const std::string& message,
                                                       std::vector<const char*> labels) {
    return onMain([&]() -> std::optional<std::vector<std::string>> {
      GtkWidget* d = gtk_dialog_new_with_buttons(title.c_str(), win, GTK_DIALOG_MODAL, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 "_OK", GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
      gtk_container_set_border_width(GTK_CONTAINER(box), 12);
      gtk_box_set_spacing(GTK_BOX(box), 8);
      GtkWidget* text = gtk_label_new(message.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(text), 50);
      gtk_label_set_xalign(GTK_LABEL(text), 0);
      gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
      std::vector<GtkWidget*> entries;
      for (const char* label : labels) {
        if (label) {
          GtkWidget* l = gtk_label_new(label);
          gtk_label_set_xalign(GTK_LABEL(l), 0);
          gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
        }
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
        entries.push_back(entry);
      }
      gtk_widget_show_all(d);
      std::optional<std::vector<std::string>> out;
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_OK) {
        out.emplace();
        for (GtkWidget* e : entries) out->emplace_back(gtk_entry_get_text(GTK_ENTRY(e)));
      }
      // The entries' buffers are wiped before the widgets go.
      for (GtkWidget* e : entries) gtk_entry_buffer_delete_text(gtk_entry_get_buffer(GTK_ENTRY(e)), 0, -1);
      gtk_widget_destroy(d);
      return out;
    });
  }
  static bool notifyReady() {
    static bool ok = [] {
      if (!notify_init("Quillmere")) {
        logLine("notifications: cannot reach the notification service");
        return false;
      }
      return true;
    }();
    return ok;
  }
  void centerLocked() {
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int w, h;
    gtk_window_get_size(win, &w, &h);
    gtk_window_move(win, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }
};

// Threads for bound calls at most: the page makes a handful at once.
constexpr std::size_t kCallThreads = 8;

struct Program {
  Window window;
  std::unique_ptr<App> app;
  // Bound calls, on a few threads: a call waiting for a password prompt or
  // for another machine holds one; the rest wait their turn in order.
  qm::task::Pool calls{{.maxThreads = kCallThreads, .idleExit = std::chrono::seconds(30)}};
  qm::task::Group poll;
  std::string testScript;  // run once the page has loaded (tests)
};

Program* g;

void serveAsset(WebKitURISchemeRequest* req, gpointer) {
  const Asset* a = FindAsset(webkit_uri_scheme_request_get_path(req));
  if (!a) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(a->bytes.data(), static_cast<gssize>(a->bytes.size()), nullptr);
  std::string mime(a->mime);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(a->bytes.size()), mime.c_str());
  g_object_unref(in);
}

std::string messageJSON(WebKitJavascriptResult* r) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  gchar* text = jsc_value_to_json(v, 0);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// {"id": n, "op": "...", "args": [...]} from the page.
void onAppMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  auto msg = Json::parse(messageJSON(r), nullptr, false);
  if (!msg.is_object() || !msg.contains("id") || !msg.contains("op") || !msg["op"].is_string()) return;
  Json id = msg["id"];
  std::string op = msg["op"];
  Json args = msg.contains("args") ? msg["args"] : Json::array();
  g->calls.Go([id, op, args](const qm::task::Context&) {
    auto res = g->app->Call(op, args);
    std::string script = res ? fmt::format("QM.bridge.resolve({}, true, {});", js(id), js(*res))
                             : fmt::format("QM.bridge.resolve({}, false, {});", js(id), js(res.error().message()));
    g->window.Eval(std::move(script));
  });
}

// The header strip moves the window: WebKitGTK does not honour app-region.
void onWindowDrag(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(g->window.win, 1, x, y, GDK_CURRENT_TIME);
}

void onTestMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  std::printf("test: %s\n", messageJSON(r).c_str());
  std::fflush(stdout);
}

constexpr const char* kDragScript = R"(
document.addEventListener("mousedown", (e) => {
  if (e.button !== 0 || !e.target.closest) return;
  if (!e.target.closest(".header")) return;
  if (e.target.closest("button, .menu, input, select, textarea, a, [role=button]")) return;
  e.preventDefault();
  window.webkit.messageHandlers.windowDrag.postMessage(0);
}, true);
)";

// Files dropped on the window go to the page with their position.
void onDrop(GtkWidget* w, GdkDragContext* dc, gint x, gint y, GtkSelectionData* sd, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(sd);
  if (!uris) return;
  Json paths = Json::array();
  for (gchar** u = uris; *u; u++) {
    gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
    if (p) paths.push_back(p);
    g_free(p);
  }
  g_strfreev(uris);
  g_signal_stop_emission_by_name(w, "drag-data-received");
  gtk_drag_finish(dc, !paths.empty(), FALSE, time);
  if (!paths.empty()) g->window.Eval(fmt::format("QM.bridge.filesDropped({}, {}, {});", x, y, js(paths)));
}

void onLoaded(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  static bool started = false;
  if (started) return;
  started = true;
  // Start-up: the poll begins once the page can take events.
  g->poll.Go([](const qm::task::Context& ctx) { g->app->Watch(ctx); });
  g->poll.Go([](const qm::task::Context& ctx) { g->app->WatchClipboard(ctx); });
  if (!g->testScript.empty()) g->window.Eval(g->testScript);
}

void activate(GtkApplication* gapp, gpointer) {
  if (g->window.win) {
    g->window.Show();
    return;
  }
  GtkWindow* win = GTK_WINDOW(gtk_application_window_new(gapp));
  g->window.gapp = gapp;
  g->window.win = win;
  gtk_window_set_title(win, "Quillmere");
  // One set of window controls: the page's header strip draws them and
  // moves the window, so the window has no frame of the system's. An empty
  // title bar of its own keeps the edges that resize it.
  GtkWidget* noTitleBar = gtk_event_box_new();
  gtk_widget_set_size_request(noTitleBar, -1, 0);
  gtk_window_set_titlebar(win, noTitleBar);
  // Without a compositor the edges are a solid band: the window's own
  // colours, not the theme's light ones.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, ".solid-csd decoration { box-shadow: inset 0 0 0 4px #111113, inset 0 0 0 1px #37373d; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(win)), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                   G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer) { g->window.changes++; }), nullptr);
  gtk_window_set_default_size(win, 400, 640);
  gtk_window_set_resizable(win, TRUE);
  GdkGeometry geo{};
  geo.min_width = 360;
  geo.min_height = 480;
  gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);

  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, kScheme, serveAsset, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::app", G_CALLBACK(onAppMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "app");
  g_signal_connect(ucm, "script-message-received::windowDrag", G_CALLBACK(onWindowDrag), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "windowDrag");
  if (!g->testScript.empty()) {
    g_signal_connect(ucm, "script-message-received::test", G_CALLBACK(onTestMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "test");
  }
  WebKitUserScript* drag = webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, drag);
  webkit_user_script_unref(drag);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ctx);
  g_object_unref(ucm);
  g->window.view = view;
  GdkRGBA bg{17 / 255.0, 17 / 255.0, 19 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  WebKitSettings* st = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(st, g_getenv("QUILLMERE_DEVTOOLS") != nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onDrop), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoaded), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, kStartURL);
  gtk_widget_show_all(GTK_WIDGET(win));
}

// The capture-helper mode of the remote-control host takes the process when
// its environment says so; this build has none.
bool captureHelperMode() { return false; }

}  // namespace

int main(int argc, char** argv) {
  if (captureHelperMode()) return 0;
  Program prog;
  g = &prog;
  Options o;
  if (const char* t = g_getenv("CORVALE_TOKEN_FILE"); t && *t) o.api.lc.TokenPath = t;
  o.configDir = std::string(g_get_user_config_dir()) + "/Quillmere";
  o.downloadsDir = std::string(g_get_home_dir()) + "/Downloads";
  const char* dash = g_getenv("CORVALE_DASHBOARD_URL");
  o.dashboardURL = dash && *dash ? dash : QM_DASHBOARD_URL;
  if (const char* b = g_getenv("QUILLMERE_BETA")) o.beta = b;
  if (const char* c = g_getenv("QUILLMERE_CLIP_SIM"); c && *c) o.clipSim = true;
  o.logf = logLine;
  o.remoteHost = MakeRemoteHostFactory([] { return g->app.get(); }, prog.window, o.api, logLine);
  prog.app = std::make_unique<App>(std::move(o), prog.window);
  if (const char* t = g_getenv("QUILLMERE_TEST_SCRIPT"); t && *t) prog.testScript = t;

  GtkApplication* gapp = gtk_application_new("com.getquillmere.app", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gapp, "activate", G_CALLBACK(activate), nullptr);
  int status = g_application_run(G_APPLICATION(gapp), 1, argv);
  g_quitting = true;
  prog.window.reveals.Stop();
  prog.poll.Stop();
  prog.calls.Stop();
  prog.app.reset();
  g_object_unref(gapp);
  if (status != 0) logLine(fmt::format("the window could not start (status {})", status));
  (void)argc;
  return status == 0 ? 0 : 1;
}
