// The queue of deliveries waiting for one connection: first in, first out, holding no
// memory until its first delivery and little once it is empty again. Ten thousand idle
// connections would otherwise each keep the block a std::deque allocates up front; a
// burst's storage is given back when the queue empties, a few entries' worth is kept for
// the next line.
//
// Not thread-safe; owned by the connection it belongs to.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "server/requests.h"

class DeliveryQueue {
 public:
  using const_iterator = std::vector<Delivery>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  // REQUIRES: !empty().
  const Delivery& front() const { return items_[head_]; }

  void push_back(Delivery&& d) {
    if (items_.capacity() == 0) items_.reserve(kKeptEntries);
    items_.push_back(std::move(d));
  }

  // Lets the front delivery's buffers go at once. REQUIRES: !empty().
  void pop_front() {
    items_[head_++] = Delivery();
    if (head_ == items_.size()) {
      if (items_.capacity() > kKeptEntries) {
        std::vector<Delivery>().swap(items_);
      } else {
        items_.clear();
      }
      head_ = 0;
    } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
      // The gone entries at the front take no more than the rest: moving the rest down
      // costs no more than the pops did.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

 private:
  static constexpr std::size_t kKeptEntries = 8;
  static constexpr std::size_t kCompactAfter = 64;

  std::vector<Delivery> items_;
  std::size_t head_ = 0;  // entries before it have been sent
};
