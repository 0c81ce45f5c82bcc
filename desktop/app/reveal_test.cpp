#include "desktop/app/reveal.h"

#include <gio/gio.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

// A session bus of the test's own (dbus-daemon), and on it, when asked, a
// file manager that records what it was asked to show.
struct FileManagerBus : ::testing::Test {
  GTestDBus* bus = nullptr;
  GMainContext* ctx = nullptr;
  GDBusConnection* conn = nullptr;
  std::vector<std::string> shown;

  void SetUp() override {
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    ctx = g_main_context_new();
  }
  void TearDown() override {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_unref(ctx);
    g_test_dbus_down(bus);
    g_object_unref(bus);
  }
  std::string address() { return g_test_dbus_get_bus_address(bus); }

  void serveFileManager() {
    g_main_context_push_thread_default(ctx);
    conn = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(R"(<node>
      <interface name="org.freedesktop.FileManager1">
        <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
      </interface></node>)", nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<FileManagerBus*>(data);
          if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &it, &startup);
            for (const gchar* u; g_variant_iter_next(it, "&s", &u);) self->shown.emplace_back(u);
            g_variant_iter_free(it);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    ASSERT_NE(g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr),
              0u);
    g_main_context_pop_thread_default(ctx);
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  // ShowInFileManager on another thread while this one answers the calls.
  errors::Expected<void> show(const std::string& path) {
    errors::Expected<void> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = ShowInFileManager(path, address());
      done = true;
      g_main_context_wakeup(ctx);
    });
    while (!done) g_main_context_iteration(ctx, TRUE);
    t.join();
    return out;
  }
};

TEST_F(FileManagerBus, TheFileManagerSelectsTheFile) {
  serveFileManager();
  auto r = show("/home/amy/Downloads/q3 report#1.pdf");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(shown, std::vector<std::string>{"file:///home/amy/Downloads/q3%20report%231.pdf"});
}

TEST_F(FileManagerBus, WithoutAFileManagerItFailsSoTheFolderOpensInstead) {
  auto r = show("/home/amy/Downloads/a.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ask the file manager: ")) << r.error().message();
}

}  // namespace
}  // namespace qm::desktop
