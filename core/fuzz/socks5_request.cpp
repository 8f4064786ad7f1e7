// What a client of a dynamic forward's listener sends before its channel
// opens, read piece by piece as the listener reads it.
#include <cstdlib>

#include "ssh/socks5.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ssh::Socks5Request request;
  size_t at = 0;
  while (size_t wanted = request.wanted()) {
    if (wanted > size - at) return 0;  // the client went away
    request.take({data + at, wanted});
    at += wanted;
  }
  // Greeting, methods, request, name length, name, port: never more.
  if (at > 2 + 255 + 4 + 1 + 255 + 2) std::abort();
  if (request.outcome() == ssh::Socks5Request::Outcome::Connect && !request.greeted()) std::abort();
  return 0;
}
