/*
 * Tests PairList as a key-value list read back in key order, filled by append (which empties the
 * caller's value string) and by insert_or_assign and erase. The cases check that keys come out in
 * unsigned byte order with only the last value of a repeated key, and that find returns that value
 * and misses absent keys. They also check that equality compares what is read, that nothing from
 * earlier pairs survives clear, and that a million pairs appended in reverse order come out in
 * order.
 */
#include "wire/pair_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs contents(const PairList& list) {
  return Pairs(list.begin(), list.end());
}

// Appends as a decoder does: each value taken from the caller's string.
void appendAll(PairList& list, const Pairs& pairs) {
  for (const auto& [key, value] : pairs) {
    std::string taken = value;
    list.append(key, taken);
    // append must leave the caller's string empty, so this check fails if append copies the value
    // instead of taking it.
    EXPECT_TRUE(taken.empty());
  }
}

}  // namespace

TEST(PairList, ReadsInKeyOrderWithTheLastValueOfEachKey) {
  struct Case {
    const char* what;
    Pairs appended;
    Pairs expected;
  };
  // The last case orders keys as unsigned bytes: "" before "~" (0x7E) before "\xff". A signed char
  // comparison would put "\xff" first.
  const Case kCases[] = {
      {"in order", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"reversed", {{"c", "3"}, {"b", "2"}, {"a", "1"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a key again", {{"k", "a"}, {"k", "b"}}, {{"k", "b"}}},
      {"a key again, out of order",
       {{"m", "1"}, {"a", "2"}, {"m", "3"}, {"a", "4"}, {"m", "5"}},
       {{"a", "4"}, {"m", "5"}}},
      {"bytes as unsigned",
       {{"\xff", "x"}, {"~", "y"}, {"", "z"}},
       {{"", "z"}, {"~", "y"}, {"\xff", "x"}}},
  };
  for (const Case& c : kCases) {
    PairList list;
    appendAll(list, c.appended);
    EXPECT_EQ(list.size(), c.expected.size()) << c.what;
    EXPECT_EQ(contents(list), c.expected) << c.what;
    for (const auto& [key, value] : c.expected) {
      const auto it = list.find(key);
      ASSERT_NE(it, list.end()) << c.what << ": " << key;
      EXPECT_EQ(it->second, value) << c.what;
    }
    // An absent key must give end() in every case, including one where a key was appended twice.
    EXPECT_EQ(list.find("absent"), list.end()) << c.what;
  }
}

TEST(PairList, AssignsErasesAndRefillsAfterClear) {
  PairList list;
  list.insert_or_assign("b", "1");
  list.insert_or_assign("a", "2");
  list.insert_or_assign("b", "3");
  EXPECT_EQ(contents(list), (Pairs{{"a", "2"}, {"b", "3"}}));

  EXPECT_TRUE(list.erase("a"));
  EXPECT_FALSE(list.erase("a"));
  list.insert_or_assign("c", "4");
  EXPECT_EQ(contents(list), (Pairs{{"b", "3"}, {"c", "4"}}));

  // Slots and buffers left from earlier pairs must not show through.
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.find("b"), list.end());
  // The 5000-byte value makes the list hold far more than the later pair needs, so the check after
  // the second clear shows that only "x" and "1" remain.
  appendAll(list, {{"z", std::string(5000, 'z')}, {"y", "short"}});
  list.clear();
  appendAll(list, {{"x", "1"}});
  EXPECT_EQ(contents(list), (Pairs{{"x", "1"}}));
}

TEST(PairList, EqualityComparesThePairsAsRead) {
  PairList a;
  PairList b;
  appendAll(a, {{"k", "old"}, {"j", "1"}, {"k", "v"}});
  appendAll(b, {{"j", "1"}, {"k", "v"}});
  EXPECT_TRUE(a == b);
  b.insert_or_assign("k", "w");
  EXPECT_FALSE(a == b);
}

TEST(PairList, ManyPairsInReverseOrder) {
  // A hostile message may carry a million pairs in any order; they are put in order once.
  PairList list;
  // 1 << 20 is 1,048,576 pairs. Keys are decimal strings, so "0" sorts first in byte order and
  // "999999" is found by its string, not its number.
  constexpr int kCount = 1 << 20;
  for (int i = kCount - 1; i >= 0; --i) {
    std::string value = std::to_string(i);
    list.append(std::to_string(i), value);
  }
  ASSERT_EQ(list.size(), std::size_t{kCount});
  EXPECT_EQ(list.begin()->first, "0");
  EXPECT_EQ(list.find("999999")->second, "999999");
  list.clear();
  EXPECT_TRUE(list.empty());
}
