#include "util/c_locale.h"

namespace korvane {

namespace {

// Made once and kept: a thread may be using it at any time.
locale_t c_locale() {
  static const locale_t made = newlocale(LC_ALL_MASK, "C", nullptr);
  return made;
}

}  // namespace

CLocaleOnThread::CLocaleOnThread() {
  if (locale_t c = c_locale()) previous_ = uselocale(c);
}

CLocaleOnThread::~CLocaleOnThread() {
  if (previous_) uselocale(previous_);
}

}  // namespace korvane
