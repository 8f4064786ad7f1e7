// Runs a fuzz target once over each file named on the command line, as
// libFuzzer does when given files instead of a corpus directory to grow.
// A fault ends the program through the sanitizers; a target's own refusal
// of an input (a non-zero return) is not a fault.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::vector<uint8_t> input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // An empty vector's data() may be null; libFuzzer passes a valid pointer.
    uint8_t none = 0;
    LLVMFuzzerTestOneInput(input.empty() ? &none : input.data(), input.size());
  }
  std::printf("replayed %d inputs\n", argc - 1);
  return 0;
}
