#include "frontend/display_width.h"

#include <utf8proc.h>

#include <algorithm>

int displayWidth(char32_t codePoint) {
  return std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(codePoint)));
}
