// Screen names the local server accepts, and when two of them look alike.
//
// A name shows up in other people's chat lines, user lists and the server's own notices,
// so it must show as what it is: no character that is invisible, changes the order or
// form of the text around it, or stands for nothing yet; and no name that a reader could
// take for the server's or for a name already logged on. Look-alikes are found with the
// Unicode confusable skeletons (the Cyrillic "ѕ" becomes "s") of the names folded to one
// case, so that case alone never makes two names different.
//
// Threads: any; the tables are loaded once and only read after.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A screen name becomes the sender field of relayed chat, so it is kept short and plain.
inline constexpr std::size_t kMaxScreenNameBytes = 64;

// Loads the look-alike tables, so that a system without them is found at start. Raises
// std::runtime_error "Unable to load the Unicode look-alike tables: " + the reason.
void loadScreenNameTables();

// Why name is refused whoever else is logged on, or empty when it may be used: it is
// empty, longer than 64 bytes, holds "|", is not UTF-8, holds control, bidirectional,
// invisible, format, unassigned or private-use characters, or begins or ends with a space
// or holds two in a row. Raises nothing.
std::string screenNameProblem(std::string_view name);

// What a name looks like, for comparing it with others: the skeleton of the name folded
// to one case, and the same after the name's own look-alikes are replaced first (so that
// "AIice" with a capital I meets "alice"). Raises as loadScreenNameTables().
class NameLook {
 public:
  NameLook() = default;
  // Meant for names screenNameProblem() lets pass; anything else is compared as the
  // Unicode text it decodes to (a bad sequence as U+FFFD).
  explicit NameLook(std::string_view name);

  // True when a reader could take one name for the other.
  bool alike(const NameLook& other) const;
  // True when the name's words (its runs of letters, digits and marks) begin with those
  // of server, or joined make server's: "server:", "[Server] news", "s.e.r.v.e.r".
  bool posesAs(const NameLook& server) const;

 private:
  struct Key {
    std::string whole;               // UTF-8
    std::vector<std::string> words;  // UTF-8, in order
    std::string joined;              // the words without what lay between them
  };
  std::array<Key, 2> keys_;
};
