// The stand-in engine's journal: what the runner handed to the engine and
// what became of it, one JSON object per line, appended to the file named by
// KORVANE_ENGINE_JOURNAL. Without that variable nothing is written.
#pragma once

#include <glib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace gui_engine::journal {

void write(const nlohmann::json& event);

// Lower-case hex of `bytes`: arguments are bytes, not necessarily UTF-8, and
// the journal must show them exactly.
std::string hex(std::string_view bytes);

// The file of the shared object that holds `address`, and the name of the
// exported symbol at it (empty when unknown).
struct Symbol {
  std::string library;
  std::string name;
};
Symbol symbol_at(gconstpointer address);

}  // namespace gui_engine::journal
