/*
 * Implements the project: a GObject whose only data is a null-terminated vector of entry-point
 * arguments. init starts it as an empty vector and the setter swaps in a copy or a fresh empty
 * one, so the vector is never null; dart_project_entrypoint_arguments lends it to the engine's
 * other units, and finalize frees it.
 */
#include "internal.h"

struct _FlDartProject {
  GObject parent_instance;
  gchar** entrypoint_arguments;
};

G_DEFINE_TYPE(FlDartProject, fl_dart_project, G_TYPE_OBJECT)

static void fl_dart_project_finalize(GObject* object) {
  g_strfreev(FL_DART_PROJECT(object)->entrypoint_arguments);
  G_OBJECT_CLASS(fl_dart_project_parent_class)->finalize(object);
}

static void fl_dart_project_class_init(FlDartProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_dart_project_finalize;
}

static void fl_dart_project_init(FlDartProject* self) { self->entrypoint_arguments = g_new0(gchar*, 1); }

FlDartProject* fl_dart_project_new(void) { return FL_DART_PROJECT(g_object_new(fl_dart_project_get_type(), nullptr)); }

void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv) {
  g_return_if_fail(FL_IS_DART_PROJECT(project));
  g_strfreev(project->entrypoint_arguments);
  // A null argv yields an empty vector, not null, so readers can loop to the terminator without a
  // check.
  project->entrypoint_arguments = argv ? g_strdupv(argv) : g_new0(gchar*, 1);
}

namespace gui_engine {

const gchar* const* dart_project_entrypoint_arguments(FlDartProject* project) {
  return project->entrypoint_arguments;
}

}  // namespace gui_engine
