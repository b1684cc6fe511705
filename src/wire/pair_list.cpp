#include "wire/pair_list.h"

#include <algorithm>

namespace {

// Spare slots kept past a clear: a record that once held a message of a million pairs
// must not keep their block for the small messages that follow.
constexpr std::size_t kKeptSlots = 64;
constexpr std::size_t kFirstSlots = 8;

bool keyLess(const PairList::value_type& pair, std::string_view key) {
  return pair.first < key;
}

}  // namespace

PairList::value_type* PairList::settled() const {
  value_type* const first = slots_.data();
  if (ordered_ == live_) return first;
  // Pairs that came in key order after the ordered ones only need to be counted in.
  while (ordered_ < live_ && (ordered_ == 0 || first[ordered_ - 1].first < first[ordered_].first)) {
    ++ordered_;
  }
  if (ordered_ == live_) return first;
  // Stable, so that of pairs with one key the one appended last comes last and is kept.
  if (live_ <= kKeptSlots) {
    // A message's few pairs, one or two out of place (the stamps a sender adds after
    // "msg"): moved into place one by one, without the merge sort's scratch block.
    for (std::size_t i = ordered_; i < live_; ++i) {
      value_type* const place = std::upper_bound(
          first, first + i, first[i].first,
          [](std::string_view key, const value_type& pair) { return key < pair.first; });
      std::rotate(place, first + i, first + i + 1);
    }
  } else {
    std::stable_sort(first, first + live_,
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < live_; ++i) {
    if (i + 1 < live_ && first[i].first == first[i + 1].first) continue;
    if (kept != i) std::swap(first[kept], first[i]);
    ++kept;
  }
  for (std::size_t i = kept; i < live_; ++i) vacate(first[i]);
  live_ = ordered_ = kept;
  return first;
}

void PairList::vacate(value_type& slot) {
  for (std::string* text : {&slot.first, &slot.second}) {
    if (text->capacity() > kKeptBufferBytes) {
      std::string().swap(*text);
    } else {
      text->clear();
    }
  }
}

PairList::iterator PairList::find(std::string_view key) {
  value_type* const first = settled();
  value_type* const it = std::lower_bound(first, first + live_, key, keyLess);
  return it != first + live_ && it->first == key ? it : first + live_;
}

PairList::const_iterator PairList::find(std::string_view key) const {
  return const_cast<PairList*>(this)->find(key);
}

void PairList::insert_or_assign(std::string_view key, std::string value) {
  append(key, value);
}

PairList::value_type& PairList::addSlot(std::string_view key) {
  // Most messages carry a handful of pairs (a chat line three, a logon five): room for
  // them at once rather than growing through one, two and four.
  if (slots_.capacity() == 0) slots_.reserve(kFirstSlots);
  if (live_ == slots_.size()) slots_.emplace_back();
  value_type& slot = slots_[live_++];
  slot.first.assign(key);
  return slot;
}

const PairList::value_type& PairList::append(std::string_view key, std::string& value) {
  value_type& slot = addSlot(key);
  std::string& kept = slot.second;
  if (value.size() <= kept.capacity()) {
    kept.assign(value);
  } else {
    kept.swap(value);
  }
  value.clear();
  return slot;
}

std::size_t PairList::bufferBytes(const std::string& text) {
  // What a string holds without a buffer of its own: the same for every empty string.
  static const std::size_t inlineCapacity = std::string().capacity();
  // glibc's allocator puts a header of one word before each block and rounds to 16 bytes.
  constexpr std::size_t kAllocatorHeader = sizeof(std::size_t);
  if (text.capacity() <= inlineCapacity) return 0;
  return (text.capacity() + 1 + kAllocatorHeader + 15) / 16 * 16;
}

std::string& PairList::valueFor(std::string_view key) {
  const iterator found = find(key);
  if (found != end()) return found->second;
  return addSlot(key).second;
}

bool PairList::erase(std::string_view key) {
  value_type* const it = find(key);
  value_type* const last = slots_.data() + live_;
  if (it == last) return false;
  vacate(*it);
  std::rotate(it, it + 1, last);
  --live_;
  --ordered_;
  return true;
}

void PairList::clear() {
  if (slots_.size() > kKeptSlots) {
    std::vector<value_type>().swap(slots_);
  } else {
    for (std::size_t i = 0; i < live_; ++i) vacate(slots_[i]);
  }
  live_ = ordered_ = 0;
}

void PairList::release() {
  std::vector<value_type>().swap(slots_);
  live_ = ordered_ = 0;
}

bool operator==(const PairList& a, const PairList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
