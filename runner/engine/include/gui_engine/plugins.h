// Registration functions of the six GUI plugins, one per plugin library.
#pragma once

#include "gui_engine/engine.h"

// C linkage keeps these names as the exported symbols that symbol_at reports; fl_register_plugins
// calls all six, each with the registrar obtained for its plugin.
G_BEGIN_DECLS

FL_ENGINE_EXPORT void desktop_drop_plugin_register_with_registrar(FlPluginRegistrar* registrar);
FL_ENGINE_EXPORT void media_kit_libs_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar);
FL_ENGINE_EXPORT void media_kit_video_plugin_register_with_registrar(FlPluginRegistrar* registrar);
FL_ENGINE_EXPORT void screen_retriever_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar);
FL_ENGINE_EXPORT void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar);
FL_ENGINE_EXPORT void window_manager_plugin_register_with_registrar(FlPluginRegistrar* registrar);

G_END_DECLS
