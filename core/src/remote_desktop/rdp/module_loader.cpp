/*
 * Builds the RDP module's path from the directory of the file that holds this code, opens it with
 * dlopen and asks its entry for the ABI version this library was built with, handing it a log
 * adapter. rdp_module serializes loads under a mutex and caches only a success, so the handle of
 * an accepted module is never closed.
 */
#include "remote_desktop/rdp/module_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "log.h"

namespace korvane::remote_desktop::rdp {

namespace {

// A level outside the library's range is reported as disabled instead of being cast to a level it
// has no value for.
bool log_enabled(int level, const char* target) {
  return level >= 0 && level < static_cast<int>(log::Level::Off) && log::enabled(static_cast<log::Level>(level), target);
}

void log_write(int level, const char* target, const char* text) {
  if (level >= 0 && level < static_cast<int>(log::Level::Off)) log::write(static_cast<log::Level>(level), target, text);
}

constexpr korvane_rdp_log kLog{log_enabled, log_write};

// The file this code was loaded from: the library, or the program it is
// linked into (whose link map has no name).
std::string own_file() {
  // RTLD_DL_LINKMAP yields the link map of the object that holds own_file; an empty l_name means
  // the main program, hence the /proc/self/exe fallback.
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&own_file), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) && map &&
      map->l_name && map->l_name[0])
    return map->l_name;
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

Result<const korvane_rdp_module*> load() {
  const std::string file = own_file();
  const size_t slash = file.rfind('/');
  // For example, "/opt/k/lib/libkorvane_core.so" gives "/opt/k/lib/", and a name with no slash
  // gives "./".
  const std::string dir = slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
  const std::string path = dir + KORVANE_RDP_MODULE_FILE;
  // RTLD_NOW resolves every symbol now, so a missing FreeRDP library fails here rather than
  // mid-session.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return Err{"[protocol] Remote Desktop is not available: its module " + path + " cannot be loaded (" + dlerror() +
               "). Reinstall Korvane so that " KORVANE_RDP_MODULE_FILE " lies beside " + file.substr(slash + 1) +
               ", with FreeRDP 2 installed (Debian: libfreerdp-client2-2)"};
  auto open = reinterpret_cast<korvane_rdp_module_open_fn>(dlsym(handle, KORVANE_RDP_MODULE_ENTRY));
  // A missing entry and a refused version both leave module null and take the same error.
  const korvane_rdp_module* module = open ? open(KORVANE_RDP_MODULE_VERSION, &kLog) : nullptr;
  if (!module) {
    dlclose(handle);
    return Err{"[protocol] Remote Desktop is not available: its module " + path +
               " belongs to another version of Korvane. Reinstall Korvane"};
  }
  return module;
}

}  // namespace

Result<const korvane_rdp_module*> rdp_module() {
  static std::mutex mutex;
  static const korvane_rdp_module* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded) return loaded;
  auto module = load();
  if (module) loaded = *module;
  return module;
}

}  // namespace korvane::remote_desktop::rdp
