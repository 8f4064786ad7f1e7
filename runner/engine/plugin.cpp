// One stand-in plugin library. The build compiles this unit once per plugin,
// naming the registration function through KORVANE_PLUGIN_REGISTER.
#include "gui_engine/plugins.h"

void KORVANE_PLUGIN_REGISTER(FlPluginRegistrar* registrar) {
  fl_plugin_registrar_note_registration(registrar, reinterpret_cast<gconstpointer>(&KORVANE_PLUGIN_REGISTER));
}
