// The key/value pairs of a message record, in key order, one pair per key.
//
// A message holds a handful of pairs, and the receive step and the server refill one
// record for every message that arrives: the pairs live in one block, and clearing them
// keeps the strings' buffers (up to kKeptBufferBytes each) for the next message, so a
// record refilled with messages like the last allocates nothing. A hostile message may
// carry up to a million pairs in any key order: pairs a decoder appends are put in order
// once, when the pairs are next read, not one insertion at a time.
//
// Threads: one thread at a time, as for the record; even the const members may put
// appended pairs in order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class PairList {
 public:
  using value_type = std::pair<std::string, std::string>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  // A string whose buffer is larger than this is freed when its pair is cleared or erased,
  // not kept: one large value must not stay resident with the record.
  static constexpr std::size_t kKeptBufferBytes = 4096;

  // In key order. Iterators and pointers to values live until the list next changes.
  iterator begin() { return settled(); }
  iterator end() { return settled() + live_; }
  const_iterator begin() const { return settled(); }
  const_iterator end() const { return settled() + live_; }
  std::size_t size() const {
    settled();
    return live_;
  }
  bool empty() const { return live_ == 0; }

  // The pair with this key, or end().
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;

  // Sets key's value, replacing any value it had.
  void insert_or_assign(std::string_view key, std::string value);
  // For a decoder: sets key's value as a later insert_or_assign would (a later pair of the
  // same key wins), in constant time whatever the key. `value` is left empty: a value that
  // fits a spare buffer of the list is copied there and `value` keeps its own buffer; a
  // larger one is taken whole and `value` gets the spare buffer. Either way neither side
  // needs a new buffer for a next value of the same size. Returns the pair as stored, valid
  // until the list next changes or is read.
  const value_type& append(std::string_view key, std::string& value);
  // Key's value for writing in place: when key has no pair, one is added with an empty
  // value (keeping a spare buffer). The reference lives until the list next changes or is
  // read.
  std::string& valueFor(std::string_view key);
  // Removes key's pair; false when there is none.
  bool erase(std::string_view key);
  // Removes every pair, keeping buffers for reuse (see kKeptBufferBytes).
  void clear();
  // Removes every pair and gives back all memory, spare buffers included: for a record
  // that may wait long for its next message (each of a server's many connections).
  void release();

  // Memory of the slots' block, spare slots included (their buffers are not).
  std::size_t slotBytes() const { return slots_.capacity() * sizeof(value_type); }
  // Memory a string's own buffer takes from the allocator: none while it fits in the
  // string itself, else its capacity, the terminating zero and the allocator's header.
  static std::size_t bufferBytes(const std::string& text);

  friend bool operator==(const PairList& a, const PairList& b);

 private:
  // Puts appended pairs in order, the last of each key kept; returns the first slot.
  value_type* settled() const;
  // A pair for key after the others, in a spare slot when there is one (its value empty,
  // with the slot's buffer), not yet in order.
  value_type& addSlot(std::string_view key);
  // Empties a slot that goes spare, freeing buffers too large to keep.
  static void vacate(value_type& slot);

  // slots_[0, live_) are the pairs; the rest are spare slots whose buffers wait for reuse.
  // Mutable: reading the list puts appended pairs in order first.
  mutable std::vector<value_type> slots_;
  mutable std::size_t live_ = 0;
  // slots_[0, ordered_) are in strict key order; appended pairs lie after them.
  mutable std::size_t ordered_ = 0;
};
