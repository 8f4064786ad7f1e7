#include <csignal>

#include "my_application.h"

int main(int argc, char** argv) {
  // A reader of our output that goes away (`korvane | head`, a launcher's log
  // reader that ended) must show as a failed write, not end us by signal.
  std::signal(SIGPIPE, SIG_IGN);
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
