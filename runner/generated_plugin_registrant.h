#pragma once

#include "gui_engine/engine.h"

// Registers the GUI's plugins with `registry`.
void fl_register_plugins(FlPluginRegistry* registry);
