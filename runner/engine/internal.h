// What the engine's own units share and the runner does not see.
#pragma once

#include "gui_engine/engine.h"

namespace gui_engine {

// The arguments set on `project`: never null, null-terminated.
const gchar* const* dart_project_entrypoint_arguments(FlDartProject* project);

FlPluginRegistrar* plugin_registrar_new(const gchar* plugin_name);

}  // namespace gui_engine
