#include "frontend/display_width.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace {

std::once_flag gLocaleSet;

void setUtf8Locale() {
  if (std::setlocale(LC_CTYPE, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

}  // namespace

void useUtf8Locale() {
  std::call_once(gLocaleSet, setUtf8Locale);
}

int displayWidth(char32_t codePoint) {
  // The locale is set on the first call whatever is measured: the terminal is drawn in it.
  useUtf8Locale();
  // Printable ASCII, most of what is shown, takes one cell in every locale.
  if (codePoint >= 0x20 && codePoint < 0x7F) return 1;
  return ::wcwidth(static_cast<wchar_t>(codePoint));
}
