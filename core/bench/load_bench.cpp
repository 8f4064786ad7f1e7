// What loading the library costs a GUI that never opens a remote desktop:
// the time of dlopen and of init_korvane's reply, the process's resident
// memory after it, and the shared objects it then has mapped. Each sample is
// a fresh process (a library is loaded once per process), run after one
// unmeasured start so that the files are in the page cache.
// Usage: load_bench [--runs N (20)] [--library PATH]
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "korvane_core.h"

namespace {

std::mutex replied_mutex;
std::condition_variable replied_changed;
bool replied = false;

bool post(DartPort, DartCObject*) {
  std::lock_guard lock(replied_mutex);
  replied = true;
  replied_changed.notify_all();
  return true;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The shared objects mapped into this process, and how many of them belong
// to the RDP stack (FreeRDP, WinPR) and its video codecs (libav*, libsw*).
std::pair<size_t, size_t> mapped_objects() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> objects;
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) objects.insert(line.substr(slash));
  }
  size_t stack = 0;
  for (const std::string& path : objects) {
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const char* prefix : {"libfreerdp", "libwinpr", "libav", "libsw"})
      if (name.rfind(prefix, 0) == 0) ++stack;
  }
  return {objects.size(), stack};
}

// One sample, written to descriptor 3 as "load_ms rss_kib objects
// stack_objects".
int child(const char* library) {
  const long before = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto store = reinterpret_cast<void (*)(DartPostCObjectFn)>(dlsym(handle, "store_dart_post_cobject"));
  auto init = reinterpret_cast<void (*)(DartPort)>(dlsym(handle, "wire_korvane_api_init_korvane"));
  if (!store || !init) {
    std::fprintf(stderr, "missing export\n");
    return 1;
  }
  store(post);
  init(1);
  {
    std::unique_lock lock(replied_mutex);
    replied_changed.wait(lock, [] { return replied; });
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto [objects, stack] = mapped_objects();
  dprintf(3, "%.2f %ld %zu %zu\n", ms, resident_kib() - before, objects, stack);
  // The library's threads live as long as the process; nothing to tidy.
  _exit(0);
}

struct Sample {
  double ms = 0;
  long kib = 0;
  size_t objects = 0;
  size_t stack = 0;
};

bool run_child(const char* self, const char* library, Sample& sample) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The library's log (standard output) is not the figures.
    if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
    if (fds[1] != 3) {
      dup2(fds[1], 3);
      close(fds[1]);
    }
    execl(self, self, "--child", library, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(out.c_str(), "%lf %ld %zu %zu", &sample.ms, &sample.kib, &sample.objects, &sample.stack) == 4;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--child")) return child(argv[2]);
  int runs = 20;
  std::string library = KORVANE_SHARED_LIBRARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--library")) library = argv[i + 1];
  }
  std::vector<double> ms;
  std::vector<long> kib;
  Sample sample;
  for (int i = 0; i <= runs; ++i) {
    if (!run_child(argv[0], library.c_str(), sample)) {
      std::fprintf(stderr, "loading %s failed\n", library.c_str());
      return 1;
    }
    if (i == 0) continue;  // the warm-up
    ms.push_back(sample.ms);
    kib.push_back(sample.kib);
  }
  std::printf("%s\n", library.c_str());
  std::printf("dlopen + init_korvane: median %.1f ms, best %.1f ms (%d runs)\n", median(ms),
              *std::min_element(ms.begin(), ms.end()), runs);
  std::printf("resident memory added by them: median %.1f MiB\n", double(median(kib)) / 1024);
  std::printf("shared objects mapped: %zu, of them FreeRDP, WinPR and libav*: %zu\n", sample.objects,
              sample.stack);
  return 0;
}
