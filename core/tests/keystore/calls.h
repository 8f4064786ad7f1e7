// The secret-store api as the GUI calls it, through the exports.
#pragma once

#include <korvane_core.h>

#include <string>

#include "support/fake_gui.h"

namespace korvane::test {

// Each wrapper passes `call` a lambda that invokes one exported wire function with the port `call`
// supplies, converting every std::string argument through wire_text; its Reply is returned
// unchanged.
inline Reply keystore_get(const std::string& service, const std::string& account) {
  return call([&](DartPort p) { wire_korvane_api_keystore_get_secret(p, wire_text(service), wire_text(account)); });
}

inline Reply keystore_set(const std::string& service, const std::string& account, const std::string& secret) {
  return call([&](DartPort p) {
    wire_korvane_api_keystore_set_secret(p, wire_text(service), wire_text(account), wire_text(secret));
  });
}

inline Reply keystore_delete(const std::string& service, const std::string& account) {
  return call([&](DartPort p) { wire_korvane_api_keystore_delete_secret(p, wire_text(service), wire_text(account)); });
}

// The tests read this reply's payload.b as the probe's boolean answer.
inline Reply keystore_probe() {
  return call([&](DartPort p) { wire_korvane_api_keystore_probe(p); });
}

}  // namespace korvane::test
