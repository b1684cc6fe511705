#include "server/screen_names.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

struct Tables {
  std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> checker{nullptr, uspoof_close};
  const icu::Normalizer2* fold = nullptr;  // owned by the library
};

[[noreturn]] void failToLoad(UErrorCode status) {
  throw std::runtime_error(std::string("Unable to load the Unicode look-alike tables: ") +
                           u_errorName(status));
}

const Tables& tables() {
  // A failure raises out of the initialiser, so the next call tries again.
  static const Tables loaded = [] {
    Tables t;
    UErrorCode status = U_ZERO_ERROR;
    t.fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_SUCCESS(status)) t.checker.reset(uspoof_open(&status));
    if (U_FAILURE(status)) failToLoad(status);
    return t;
  }();
  return loaded;
}

// Compatibility forms and case folded away: "ＳＥＲＶＥＲ" and "Server" become "server".
icu::UnicodeString folded(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = tables().fold->normalize(text, status);
  if (U_FAILURE(status)) failToLoad(status);
  return out;
}

// Each character replaced by the one it is most easily taken for.
icu::UnicodeString skeleton(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(tables().checker.get(), 0, text, out, &status);
  if (U_FAILURE(status)) failToLoad(status);
  return out;
}

bool isMark(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool isWordCharacter(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) || isMark(c);
}

// Shows nothing, or shows only space, or acts on the text around it.
bool isInvisibleOrFormat(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
         (type == U_SPACE_SEPARATOR && c != ' ') ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2800;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

void loadScreenNameTables() {
  tables();
}

std::string screenNameProblem(std::string_view name) {
  if (name.empty()) return "the screen name is empty";
  if (name.size() > kMaxScreenNameBytes) {
    return "a screen name is at most " + std::to_string(kMaxScreenNameBytes) + " bytes";
  }
  // The name becomes the sender field of relayed chat, which ends at the first "|".
  if (name.find('|') != std::string_view::npos) return "a screen name cannot contain '|'";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t at = 0;
  UChar32 previous = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return "a screen name must be valid UTF-8";
    const auto type = static_cast<UCharCategory>(u_charType(c));
    if (type == U_CONTROL_CHAR) return "a screen name cannot contain control characters";
    if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) {
      return "a screen name cannot contain bidirectional controls";
    }
    if (isInvisibleOrFormat(c))
      return "a screen name cannot contain invisible or format characters";
    if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE) {
      return "a screen name cannot contain unassigned or private-use characters";
    }
    // It would sit on what the screen shows before the name.
    if (previous == 0 && isMark(c)) return "a screen name cannot begin with a combining mark";
    if (c == ' ' && (previous == 0 || previous == ' ' || at == length)) {
      return "a screen name cannot begin or end with a space or hold two in a row";
    }
    previous = c;
  }
  return {};
}

NameLook::NameLook(std::string_view name) {
  const icu::UnicodeString given = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  // Folding first catches what only one case of a letter is confused with ("ſ" and "s");
  // the skeleton first what only the other is ("I" and "l", so "AIice" and "alice").
  const icu::UnicodeString looks[2] = {skeleton(folded(given)), skeleton(folded(skeleton(given)))};
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    const icu::UnicodeString& look = looks[k];
    Key& key = keys_[k];
    key.whole = utf8(look);
    icu::UnicodeString word;
    for (std::int32_t i = 0; i < look.length(); i = look.moveIndex32(i, 1)) {
      const UChar32 c = look.char32At(i);
      if (isWordCharacter(c)) {
        word.append(c);
      } else if (!word.isEmpty()) {
        key.words.push_back(utf8(word));
        word.remove();
      }
    }
    if (!word.isEmpty()) key.words.push_back(utf8(word));
    for (const std::string& w : key.words) key.joined += w;
  }
}

bool NameLook::alike(const NameLook& other) const {
  for (const Key& mine : keys_) {
    for (const Key& theirs : other.keys_) {
      if (mine.whole == theirs.whole) return true;
    }
  }
  return false;
}

bool NameLook::posesAs(const NameLook& server) const {
  for (const Key& mine : keys_) {
    for (const Key& theirs : server.keys_) {
      if (theirs.words.empty()) continue;
      const bool begins = mine.words.size() >= theirs.words.size() &&
                          std::equal(theirs.words.begin(), theirs.words.end(), mine.words.begin());
      if (begins || mine.joined == theirs.joined) return true;
    }
  }
  return false;
}
