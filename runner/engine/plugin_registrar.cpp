/*
 * Defines the registrar, which carries only its plugin's name, and the registry interface with one
 * entry, which the view fills. A registrar journals a "registrar" event when made, a "plugin"
 * event when a registration function reports its own address, and a "release" event when
 * finalized, so the journal shows when each plugin's registrar was created, used and released.
 */
#include "internal.h"
#include "journal.h"

struct _FlPluginRegistrar {
  GObject parent_instance;
  gchar* plugin_name;
};

G_DEFINE_TYPE(FlPluginRegistrar, fl_plugin_registrar, G_TYPE_OBJECT)

static void fl_plugin_registrar_finalize(GObject* object) {
  FlPluginRegistrar* self = FL_PLUGIN_REGISTRAR(object);
  // Journaled before the name is freed, because the event reads it.
  gui_engine::journal::write({{"event", "release"}, {"registrar", self->plugin_name}});
  g_free(self->plugin_name);
  G_OBJECT_CLASS(fl_plugin_registrar_parent_class)->finalize(object);
}

static void fl_plugin_registrar_class_init(FlPluginRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_plugin_registrar_finalize;
}

static void fl_plugin_registrar_init(FlPluginRegistrar*) {}

void fl_plugin_registrar_note_registration(FlPluginRegistrar* registrar, gconstpointer register_function) {
  g_return_if_fail(FL_IS_PLUGIN_REGISTRAR(registrar));
  // Resolves the function's address to its exported name and the shared object holding it, so the
  // event names whose code received this registrar.
  auto symbol = gui_engine::journal::symbol_at(register_function);
  gui_engine::journal::write({{"event", "plugin"},
                              {"registrar", registrar->plugin_name},
                              {"function", symbol.name},
                              {"library", symbol.library}});
}

G_DEFINE_INTERFACE(FlPluginRegistry, fl_plugin_registry, G_TYPE_OBJECT)

static void fl_plugin_registry_default_init(FlPluginRegistryInterface*) {}

FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* registry, const gchar* name) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRY(registry), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  // Dispatches through the instance's interface table; for the view this creates a new registrar
  // on every call, returned as a reference the caller owns.
  return FL_PLUGIN_REGISTRY_GET_IFACE(registry)->get_registrar_for_plugin(registry, name);
}

namespace gui_engine {

FlPluginRegistrar* plugin_registrar_new(const gchar* plugin_name) {
  auto* registrar = FL_PLUGIN_REGISTRAR(g_object_new(fl_plugin_registrar_get_type(), nullptr));
  registrar->plugin_name = g_strdup(plugin_name);
  journal::write({{"event", "registrar"}, {"registrar", plugin_name}});
  return registrar;
}

}  // namespace gui_engine
