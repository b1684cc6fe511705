// Helpers the server's input and output limits share: closing the largest holders of
// memory, and sizes as the log shows them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// A size for the log: whole MiB from 1 MiB on, else whole KiB, else bytes.
inline std::string sizeText(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Closes the holders holding the most, the oldest (lowest id) first among equals, until
// what is kept fits the budget. Usually one goes, so the holders are made a heap, not
// sorted.
template <class Holder, class Close>
void closeLargest(std::vector<std::pair<std::size_t, Holder*>>& holders, std::size_t kept,
                  std::size_t budget, Close close) {
  const auto less = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->id > b.second->id;
  };
  std::make_heap(holders.begin(), holders.end(), less);
  while (kept > budget && !holders.empty()) {
    std::pop_heap(holders.begin(), holders.end(), less);
    const auto [held, c] = holders.back();
    holders.pop_back();
    close(*c, held);
    kept -= std::min(kept, held);
  }
}
