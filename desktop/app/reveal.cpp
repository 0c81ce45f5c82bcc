#include "desktop/app/reveal.h"

#include <gio/gio.h>

namespace qm::desktop {

namespace {

constexpr int kCallTimeoutMs = 5000;

errors::Error gerror(GError* err, std::string_view what) {
  auto e = errors::Errorf("{}: {}", what, err ? err->message : "failed");
  if (err) g_error_free(err);
  return e;
}

}  // namespace

errors::Expected<void> ShowInFileManager(const std::string& path, const std::string& busAddress) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return errors::Fail(gerror(err, "show " + path));
  GDBusConnection* bus =
      busAddress.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)
          : g_dbus_connection_new_for_address_sync(
                busAddress.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
  if (!bus) {
    g_free(uri);
    return errors::Fail(gerror(err, "reach the session bus"));
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &err);
  g_free(uri);
  if (!busAddress.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return errors::Fail(gerror(err, "ask the file manager"));
  g_variant_unref(r);
  return {};
}

}  // namespace qm::desktop
