// Preloaded into the runner by the registration test. Before the program's
// main runs, it exports an org.gtk.Application object at the application's
// object path on the process's session-bus connection. GApplication then finds
// that path taken when it registers, and registration fails for real.
#include <gio/gio.h>

#include <string>

namespace {

void ignore_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "taken");
}

std::string object_path_of(const std::string& application_id) {
  std::string path = "/" + application_id;
  for (char& c : path)
    if (c == '.') c = '/';
  return path;
}

__attribute__((constructor)) void take_application_path() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GDBusNodeInfo* node =
      g_dbus_node_info_new_for_xml("<node><interface name='org.gtk.Application'/></node>", nullptr);
  static const GDBusInterfaceVTable vtable = {ignore_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, object_path_of(KORVANE_APPLICATION_ID).c_str(), node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  // The connection and the export stay for the life of the process.
  g_dbus_node_info_unref(node);
}

}  // namespace
