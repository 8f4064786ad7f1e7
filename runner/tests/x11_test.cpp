// The korvane program on a real X display (Xvfb) with a real session bus.
#include <gtest/gtest.h>

#include <filesystem>

#include "runner_instance.h"
#include "run_dir.h"
#include "session_bus.h"
#include "xvfb.h"

namespace runner_test {
namespace {

namespace fs = std::filesystem;

// One display server and one session bus for the whole program.
struct Desktop {
  Xvfb x;
  SessionBus bus;
  std::string home = make_temp_dir("home");
};

Desktop& desktop() {
  // A function-local static starts the X server and the bus on first use and keeps them for the
  // rest of the test program, so every test shares one display and one bus; the members start in
  // declaration order, display first.
  static Desktop instance;
  return instance;
}

Env x11_env() {
  // Adds the shared display, the X11 backend and the bus address to the base environment; every
  // runner in these tests gets the same home directory.
  Env env = base_env(desktop().home);
  env["DISPLAY"] = desktop().x.display();
  env["GDK_BACKEND"] = "x11";
  env["DBUS_SESSION_BUS_ADDRESS"] = desktop().bus.address();
  return env;
}

TopLevel wait_for_window(RunnerInstance& runner) {
  std::vector<TopLevel> windows;
  // The assignment inside the predicate keeps the last list seen, so after a timeout the empty
  // list reaches the checks below instead of the wait itself failing the test.
  wait_until([&] { return !(windows = desktop().x.windows_of(runner.process().pid())).empty(); }, 60s);
  EXPECT_EQ(windows.size(), 1u) << "viewable windows of the runner";
  // An empty list returns a default TopLevel with id 0, so the test goes on and still reports its
  // other failures.
  return windows.empty() ? TopLevel{} : windows.front();
}

// Closes the window as a window manager would; the program then ends cleanly.
void close_and_expect_clean_exit(RunnerInstance& runner, const TopLevel& window) {
  desktop().x.close(window.id);
  EXPECT_EQ(runner.process().wait(60s), 0) << runner.process().error_output();
  // Any occurrence of CRITICAL in standard error fails the test, even when the exit status is 0.
  EXPECT_EQ(runner.process().error_output().find("CRITICAL"), std::string::npos) << runner.process().error_output();
}

void save_screenshot(const std::string& name) {
  fs::create_directories(KORVANE_ARTEFACTS);
  desktop().x.screenshot(std::string(KORVANE_ARTEFACTS) + "/" + name);
}

class RunnerOnX11 : public ::testing::Test {
 protected:
  // Each test starts with no window manager announced; tests that need one set it after this.
  void SetUp() override { desktop().x.set_window_manager_name(std::nullopt); }
};

TEST_F(RunnerOnX11, OpensTitledWindowAtDefaultSizeWithKeyboardOnTheView) {
  desktop().x.set_window_manager_name("Stand-in WM");
  RunnerInstance runner(with_program_name({}), x11_env());
  TopLevel window = wait_for_window(runner);
  EXPECT_EQ(window.title, "Korvane");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 720);
  EXPECT_EQ(window.instance_name, KORVANE_APPLICATION_ID) << "the program name is the application id";

  auto state = runner.wait_for("window");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["default_size"], nlohmann::json::array({1280, 720}));
  EXPECT_EQ((*state)["view_is_focus"], true);

  // Keys typed into the focused window arrive at the view.
  Process typing("/usr/bin/xdotool",
                 {"xdotool", "windowfocus", "--sync", std::to_string(window.id), "type", "--delay", "30", "kv"},
                 Env{{"DISPLAY", desktop().x.display()}, {"PATH", "/usr/bin:/bin"}}, make_temp_dir("xdotool") + "/x");
  // The tool focuses the runner's window and waits for the focus (--sync) before typing, so the
  // keys go to that window; a nonzero status stops the test here.
  ASSERT_EQ(typing.wait(60s), 0) << typing.error_output();
  std::vector<std::string> keys;
  wait_until(
      [&] {
        // Keys are collected anew on each poll because journal() returns the whole file every
        // time; the wait ends at two keys, and their exact order is checked after it.
        keys.clear();
        for (auto& e : runner.journal())
          if (e["event"] == "key") keys.push_back(e["key"]);
        return keys.size() >= 2;
      },
      30s);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "v"}));

  save_screenshot("korvane-plain-title-bar.png");
  close_and_expect_clean_exit(runner, window);
}

struct TitleBarCase {
  std::optional<std::string> window_manager;
  bool header_bar;
};

TEST_F(RunnerOnX11, HeaderBarOnlyUnderGnomeShell) {
  // Only one exact window manager name expects a header bar; a suffixed name, a different case, an
  // empty name and no announcement all expect the window manager's own title bar.
  const TitleBarCase cases[] = {
      {std::nullopt, false},           {"Stand-in WM", false}, {"GNOME Shell", true},
      {"GNOME Shell (classic)", false}, {"gnome shell", false}, {"", false},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message, with a label of its own for the case that announces
    // no window manager.
    SCOPED_TRACE(c.window_manager.value_or("(no window manager)"));
    desktop().x.set_window_manager_name(c.window_manager);
    RunnerInstance runner(with_program_name({}), x11_env());
    TopLevel window = wait_for_window(runner);
    auto state = runner.wait_for("window");
    ASSERT_TRUE(state);
    if (c.header_bar) {
      nlohmann::json expected = {{"kind", "header-bar"}, {"title", "Korvane"}, {"close_button", true}, {"visible", true}};
      EXPECT_EQ((*state)["titlebar"], expected);
      EXPECT_EQ(window.decorations, 0) << "the window draws its own title bar";
      save_screenshot("korvane-header-bar.png");
    } else {
      EXPECT_EQ((*state)["titlebar"], nullptr);
      EXPECT_EQ((*state)["title"], "Korvane");
      EXPECT_EQ(window.title, "Korvane");
      // This also passes when the window sets no _MOTIF_WM_HINTS at all, since an empty optional
      // differs from 0.
      EXPECT_NE(window.decorations, 0) << "the window manager decorates the window";
    }
    EXPECT_EQ((*state)["default_size"], nlohmann::json::array({1280, 720}));
    EXPECT_EQ((*state)["view_is_focus"], true);
    close_and_expect_clean_exit(runner, window);
  }
}

TEST_F(RunnerOnX11, EveryArgumentReachesTheEntryPointUnchanged) {
  // Cases cover no arguments, option-like words, empty strings, non-ASCII text, bytes that are not
  // UTF-8 and shell-special characters; each must reach the entry point byte for byte.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"one", "two", "three"},
      {"--foo", "-x", "--help", "--gapplication-service", "--", "-"},
      {"", "between empty ones", ""},
      {"é", "日本語", "ünïcödé with spaces"},
      {"\xff\xfe not UTF-8", "line\nbreak", "tab\there", "'quoted' \"twice\" $HOME *"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunnerInstance runner(with_program_name(args), x11_env());
    auto entry = runner.wait_for("entrypoint");
    ASSERT_TRUE(entry) << runner.process().error_output();
    EXPECT_EQ(entrypoint_arguments(*entry), args);
    // Each case ends its runner before the next case starts, so only one runner is ever on the
    // display here.
    close_and_expect_clean_exit(runner, wait_for_window(runner));
  }
}

// The program is moved elsewhere together with its lib directory, and still
// loads the engine and the plugins from there, registering them in order.
TEST_F(RunnerOnX11, PluginsRegisterInOrderFromLibBesideTheProgram) {
  fs::path moved = make_temp_dir("moved");
  // Copies the program and its lib directory into a fresh folder with the same relative layout;
  // the engine and plugin paths below are then expected under the copy.
  fs::copy_file(KORVANE_RUNNER, moved / "korvane");
  fs::copy(fs::path(KORVANE_RUNNER).parent_path() / "lib", moved / "lib", fs::copy_options::recursive);

  RunnerInstance runner(with_program_name({}), x11_env(), moved / "korvane");
  TopLevel window = wait_for_window(runner);
  ASSERT_TRUE(runner.wait_for("window"));
  std::string lib = (moved / "lib").string() + "/";
  // The engine must come from the moved lib directory, given as the full path with a trailing
  // slash joined to the file name.
  EXPECT_EQ(runner.wait_for("entrypoint")->at("engine"), lib + "libflutter_linux_gtk.so");

  struct Plugin {
    const char* registrar;
    const char* function;
    const char* library;
  };
  const Plugin table[] = {
      {"DesktopDropPlugin", "desktop_drop_plugin_register_with_registrar", "libdesktop_drop_plugin.so"},
      {"MediaKitLibsLinuxPlugin", "media_kit_libs_linux_plugin_register_with_registrar",
       "libmedia_kit_libs_linux_plugin.so"},
      {"MediaKitVideoPlugin", "media_kit_video_plugin_register_with_registrar", "libmedia_kit_video_plugin.so"},
      {"ScreenRetrieverLinuxPlugin", "screen_retriever_linux_plugin_register_with_registrar",
       "libscreen_retriever_linux_plugin.so"},
      {"UrlLauncherPlugin", "url_launcher_plugin_register_with_registrar", "liburl_launcher_linux_plugin.so"},
      {"WindowManagerPlugin", "window_manager_plugin_register_with_registrar", "libwindow_manager_plugin.so"},
  };
  // Each registrar is asked for and handed to its plugin in table order; all
  // are released after the last registration, the last one first.
  std::vector<nlohmann::json> expected;
  // For the table's six plugins this builds twelve events, a registrar then a plugin event for
  // each, followed by six release events in reverse table order.
  for (const auto& p : table) {
    expected.push_back({{"event", "registrar"}, {"registrar", p.registrar}});
    expected.push_back(
        {{"event", "plugin"}, {"registrar", p.registrar}, {"function", p.function}, {"library", lib + p.library}});
  }
  for (auto p = std::rbegin(table); p != std::rend(table); ++p)
    expected.push_back({{"event", "release"}, {"registrar", p->registrar}});

  std::vector<nlohmann::json> registrations;
  // Other journal events, such as window or entrypoint, are filtered out, so only the relative
  // order of these three kinds is compared.
  for (auto& e : runner.journal())
    if (e["event"] == "registrar" || e["event"] == "plugin" || e["event"] == "release") registrations.push_back(e);
  EXPECT_EQ(registrations, expected);
  close_and_expect_clean_exit(runner, window);
}

// Both starts share one session bus, where a unique application would hand
// the second start to the first.
TEST_F(RunnerOnX11, TwoStartsAtOnceGiveTwoIndependentWindows) {
  // Both runners start before either window is awaited, so the two starts overlap.
  RunnerInstance first(with_program_name({"first"}), x11_env());
  RunnerInstance second(with_program_name({"second", "-x"}), x11_env());
  TopLevel first_window = wait_for_window(first);
  TopLevel second_window = wait_for_window(second);
  EXPECT_NE(first_window.id, second_window.id);
  EXPECT_EQ(entrypoint_arguments(*first.wait_for("entrypoint")), std::vector<std::string>{"first"});
  EXPECT_EQ(entrypoint_arguments(*second.wait_for("entrypoint")), (std::vector<std::string>{"second", "-x"}));

  close_and_expect_clean_exit(first, first_window);
  // After the first exits cleanly, the second must still be running with its one window.
  EXPECT_TRUE(second.process().running());
  EXPECT_EQ(desktop().x.windows_of(second.process().pid()).size(), 1u);
  close_and_expect_clean_exit(second, second_window);
}

TEST_F(RunnerOnX11, RegistrationFailureWarnsAndExitsWithStatusOne) {
  Env env = x11_env();
  // With this library preloaded, the test expects exit status 1, a warning with the failure text,
  // no window and an empty journal.
  env["LD_PRELOAD"] = KORVANE_REGISTER_CLASH;
  // Under the address sanitizer, the preloaded library would otherwise come
  // before the sanitizer's runtime and stop the program.
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  RunnerInstance runner(with_program_name({"never", "seen"}), env);
  ASSERT_EQ(runner.process().wait(60s), 1) << runner.process().error_output();
  EXPECT_NE(runner.process().error_output().find("WARNING **"), std::string::npos) << runner.process().error_output();
  EXPECT_NE(runner.process().error_output().find("Failed to register: "), std::string::npos);
  EXPECT_TRUE(desktop().x.windows_of(runner.process().pid()).empty());
  EXPECT_TRUE(runner.journal().empty()) << "no engine was started";
}

}  // namespace
}  // namespace runner_test
