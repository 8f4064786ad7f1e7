// Whether the build runs under AddressSanitizer or ThreadSanitizer, whose
// allocators stand in for malloc: code that works with malloc's own ways
// (its heaps, its mappings) steps aside there, so that the sanitizers see
// every block.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_SANITIZED 1
#endif
#endif

namespace korvane {
#ifdef KORVANE_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
}  // namespace korvane
