// Large buffers are filled page by page, and each page costs a fault when
// it is first written: for a buffer of many MiB the faults, not the copying,
// take most of the time (on a virtual machine a fault costs several times
// the copy of its page). Where the kernel maps huge pages on request, as
// Debian's does by default, a buffer advised here takes one fault for each
// whole 2 MiB inside it rather than one for every 4 KiB.
#pragma once

#include <cstddef>

namespace korvane {

// Advises huge pages for the whole 2 MiB pages inside [data, data + size);
// nothing for a buffer too small to hold two.
void advise_huge_pages(const void* data, size_t size);

}  // namespace korvane
