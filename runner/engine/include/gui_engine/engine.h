// The GUI engine as the runner sees it: a project that carries the GUI's
// entry-point arguments, a view widget that shows the GUI and doubles as the
// plugin registry, and per-plugin registrars.
//
// This is our own stand-in for the engine, built as libflutter_linux_gtk.so so
// that the runner links and runs against it exactly as it would against the
// real one. It writes what it is given to a journal (see journal.h).
#pragma once

#include <gtk/gtk.h>

#define FL_ENGINE_EXPORT __attribute__((visibility("default")))

G_BEGIN_DECLS

FL_ENGINE_EXPORT GType fl_dart_project_get_type(void);
G_DECLARE_FINAL_TYPE(FlDartProject, fl_dart_project, FL, DART_PROJECT, GObject)

FL_ENGINE_EXPORT GType fl_plugin_registrar_get_type(void);
G_DECLARE_FINAL_TYPE(FlPluginRegistrar, fl_plugin_registrar, FL, PLUGIN_REGISTRAR, GObject)

FL_ENGINE_EXPORT GType fl_plugin_registry_get_type(void);
G_DECLARE_INTERFACE(FlPluginRegistry, fl_plugin_registry, FL, PLUGIN_REGISTRY, GObject)

struct _FlPluginRegistryInterface {
  GTypeInterface parent_iface;
  FlPluginRegistrar* (*get_registrar_for_plugin)(FlPluginRegistry* registry, const gchar* name);
};

FL_ENGINE_EXPORT GType fl_view_get_type(void);
G_DECLARE_FINAL_TYPE(FlView, fl_view, FL, VIEW, GtkDrawingArea)

// A new project with no entry-point arguments.
FL_ENGINE_EXPORT FlDartProject* fl_dart_project_new(void);

// Copies the null-terminated `argv`: the arguments the GUI's entry point gets.
FL_ENGINE_EXPORT void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv);

// A new (floating) view that runs `project`; the view keeps its own reference.
FL_ENGINE_EXPORT FlView* fl_view_new(FlDartProject* project);

// A new reference to the registrar of the plugin called `name`.
FL_ENGINE_EXPORT FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* registry,
                                                                                const gchar* name);

// Stand-in plugins call this from their registration function with the
// function's own address, so the journal shows which library's function got
// which registrar.
FL_ENGINE_EXPORT void fl_plugin_registrar_note_registration(FlPluginRegistrar* registrar,
                                                            gconstpointer register_function);

G_END_DECLS
