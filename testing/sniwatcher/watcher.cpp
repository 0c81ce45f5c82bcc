#include "testing/sniwatcher/watcher.h"

#include <gio/gio.h>

#include <thread>

#include <fmt/format.h>

#include "internal/task/mutex.h"

namespace qm::sniwatcher {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

errors::Error gerror(GError* err, std::string_view what) {
  auto e = errors::Errorf("{}: {}", what, err ? err->message : "failed");
  if (err) g_error_free(err);
  return e;
}

// "<bus name><object path>" split at the path's first slash.
std::pair<std::string, std::string> splitItem(const std::string& item) {
  auto slash = item.find('/');
  if (slash == std::string::npos) return {item, "/StatusNotifierItem"};
  return {item.substr(0, slash), item.substr(slash)};
}

std::string stripMnemonic(const char* s) {
  std::string out;
  for (const char* p = s; *p; p++) {
    if (*p == '_') {
      if (p[1] == '_') out += *++p;
      continue;
    }
    out += *p;
  }
  return out;
}

MenuItem parseNode(GVariant* node) {
  MenuItem m;
  g_variant_get_child(node, 0, "i", &m.id);
  GVariant* props = g_variant_get_child_value(node, 1);
  const char* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) m.label = stripMnemonic(s);
  if (g_variant_lookup(props, "type", "&s", &s)) m.type = s;
  gboolean b = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &b)) m.enabled = b;
  if (g_variant_lookup(props, "visible", "b", &b)) m.visible = b;
  gint32 t = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &t)) m.toggleState = t;
  g_variant_unref(props);
  GVariant* kids = g_variant_get_child_value(node, 2);
  for (gsize i = 0, n = g_variant_n_children(kids); i < n; i++) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* child = g_variant_get_variant(boxed);
    m.children.push_back(parseNode(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(kids);
  return m;
}

}  // namespace

struct Watcher::Impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint reg = 0;
  std::thread thread;
  task::Mutex mu;
  std::vector<std::string> items QM_GUARDED_BY(mu);

  ~Impl() {
    if (thread.joinable()) {
      g_main_context_invoke(
          ctx, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    if (reg) g_dbus_connection_unregister_object(conn, reg);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (info) g_dbus_node_info_unref(info);
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* replyType, GError** err) {
    return g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, args,
                                       replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       kCallTimeoutMs, nullptr, err);
  }

  static void onCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      std::string item = arg[0] == '/' ? std::string(sender) + arg : std::string(arg) + "/StatusNotifierItem";
      {
        task::MutexLock l(self->mu);
        self->items.push_back(item);
      }
      g_dbus_connection_emit_signal(conn, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    task::MutexLock l(self->mu);
    for (const auto& i : self->items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
};

errors::Expected<std::unique_ptr<Watcher>> Watcher::Start(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  // Calls to the watcher object are dispatched on the loop's context.
  g_main_context_push_thread_default(impl->ctx);
  GError* err = nullptr;
  impl->conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!impl->conn) {
    g_main_context_pop_thread_default(impl->ctx);
    return errors::Fail(gerror(err, "connect to " + address));
  }
  impl->info = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::onCall, &Impl::onGet, nullptr, {}};
  impl->reg = g_dbus_connection_register_object(impl->conn, kWatcherPath, impl->info->interfaces[0], &vtable,
                                                impl.get(), nullptr, &err);
  g_main_context_pop_thread_default(impl->ctx);
  if (!impl->reg) return errors::Fail(gerror(err, "register the watcher"));
  // Take the name: 1 is "primary owner".
  GVariant* r = impl->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", kWatcherName, 4u /* do not queue */), "(u)", &err);
  if (!r) return errors::Fail(gerror(err, "own the watcher's name"));
  guint32 got = 0;
  g_variant_get(r, "(u)", &got);
  g_variant_unref(r);
  if (got != 1) return errors::Fail("the watcher's name is taken (answer {})", got);
  Impl* p = impl.get();
  impl->thread = std::thread([p] {
    g_main_context_push_thread_default(p->ctx);
    g_main_loop_run(p->loop);
    g_main_context_pop_thread_default(p->ctx);
  });
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

std::vector<std::string> Watcher::Items() {
  task::MutexLock l(impl_->mu);
  return impl_->items;
}

errors::Expected<std::string> Watcher::Property(const std::string& item, const std::string& name) {
  auto [dest, path] = splitItem(item);
  GError* err = nullptr;
  GVariant* r = impl_->call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)", &err);
  if (!r) return errors::Fail(gerror(err, "read " + name));
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

errors::Expected<std::vector<MenuItem>> Watcher::Menu(const std::string& item) {
  auto menuPath = Property(item, "Menu");
  if (!menuPath) return std::unexpected(menuPath.error());
  auto dest = splitItem(item).first;
  GError* err = nullptr;
  GVariant* r = impl_->call(dest, *menuPath, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", &err);
  if (!r) return errors::Fail(gerror(err, "read the menu"));
  GVariant* root = g_variant_get_child_value(r, 1);
  MenuItem top = parseNode(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return top.children;
}

errors::Expected<void> Watcher::Click(const std::string& item, int id) {
  auto menuPath = Property(item, "Menu");
  if (!menuPath) return std::unexpected(menuPath.error());
  auto dest = splitItem(item).first;
  GError* err = nullptr;
  GVariant* r = impl_->call(dest, *menuPath, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, &err);
  if (!r) return errors::Fail(gerror(err, fmt::format("click entry {}", id)));
  g_variant_unref(r);
  return {};
}

const MenuItem* Find(const std::vector<MenuItem>& items, const std::string& label) {
  for (const auto& m : items) {
    if (m.label == label) return &m;
    if (const MenuItem* c = Find(m.children, label)) return c;
  }
  return nullptr;
}

}  // namespace qm::sniwatcher
