// A stand-in for a desktop's tray host in the end-to-end tests: it holds the StatusNotifier
// watcher's name on the test's private session bus, which is all the program asks about before
// it builds its tray icon. Nobody answers calls to it. Tests that use it link GIO.
#pragma once

#include <gio/gio.h>

#include <string>

namespace qb::desktop::testing {

class WatcherName {
 public:
  explicit WatcherName(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      why_ = err ? err->message : "no connection";
      if (err) g_error_free(err);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
      why_ = err ? err->message : "no reply";
      if (err) g_error_free(err);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    owned_ = result == 1;  // primary owner
    if (!owned_) why_ = "RequestName answered " + std::to_string(result);
  }
  ~WatcherName() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  bool owned() const { return owned_; }
  const std::string& why() const { return why_; }

 private:
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
  std::string why_;
};

}  // namespace qb::desktop::testing
