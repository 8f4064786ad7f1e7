/*
 * Starts the korvane program in a fresh temporary directory and reads back the journal it writes
 * there, one JSON object per line. The constructor points KORVANE_ENGINE_JOURNAL at
 * dir_/journal.jsonl before the Process starts, so the child writes where journal() reads. This
 * works only because dir_ and journal_path_ are declared, and so initialised, before process_.
 * wait_for polls journal() until an event of the requested kind appears. The free helpers turn hex
 * arguments back into raw bytes and put the program name in front of an argument list.
 */
#include "runner_instance.h"

#include <sstream>

#include "run_dir.h"

namespace runner_test {

namespace {

Env with_journal(Env env, const std::string& path) {
  env["KORVANE_ENGINE_JOURNAL"] = path;
  return env;
}

std::string unhex(const std::string& hex) {
  std::string out;
  // Each pair of hex digits becomes one byte, so "6b76" gives "kv"; a trailing odd digit is
  // dropped by the i + 1 bound.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

Env base_env(const std::string& home) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", home},
          {"XDG_RUNTIME_DIR", home},
          {"NO_AT_BRIDGE", "1"},
          {"GSETTINGS_BACKEND", "memory"},
          {"GIO_USE_VFS", "local"},
          {"LSAN_OPTIONS", "suppressions=" KORVANE_LSAN_SUPPRESSIONS ":print_suppressions=0"}};
}

RunnerInstance::RunnerInstance(const std::vector<std::string>& argv, const Env& env, const std::string& program)
    : dir_(make_temp_dir("runner")),
      journal_path_(dir_ + "/journal.jsonl"),
      process_(program, argv, with_journal(env, journal_path_), dir_ + "/korvane") {}

std::vector<nlohmann::json> RunnerInstance::journal() const {
  std::vector<nlohmann::json> events;
  std::istringstream lines(read_file(journal_path_));
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

std::optional<nlohmann::json> RunnerInstance::wait_for(const std::string& event,
                                                       std::chrono::milliseconds timeout) const {
  std::optional<nlohmann::json> found;
  wait_until(
      [&] {
        // The whole journal is reread on every poll, and the first matching event in file order
        // wins.
        for (auto& e : journal())
          if (e.value("event", "") == event) {
            found = e;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

std::vector<std::string> entrypoint_arguments(const nlohmann::json& event) {
  std::vector<std::string> args;
  for (const auto& hex : event.at("arguments_hex")) args.push_back(unhex(hex.get<std::string>()));
  return args;
}

std::vector<std::string> with_program_name(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"korvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace runner_test
