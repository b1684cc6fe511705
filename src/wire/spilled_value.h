// A received value kept outside memory while it arrives: the interface between the wire
// record, which holds such values, and the store that keeps them (a file of the platform's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A value kept outside memory while it arrives (a large file, say), so that it costs no
// memory and no second copy. The receiver decides where (see MessageStream::spillLargeValues).
// Failures to store bytes are remembered and raised by load() and commitAs().
class SpilledValue {
 public:
  virtual ~SpilledValue() = default;
  // Adds bytes at the end; called while the value arrives.
  virtual void append(std::string_view bytes) = 0;
  virtual std::size_t size() const = 0;
  // The whole value in memory.
  virtual std::string load() const = 0;
  // Its first min(atMost, size()) bytes in memory: the way to look at a value that may be
  // far too large to hold. This one loads the whole value first; a store meant for large
  // values reads no more than it returns. Raises what load() raises.
  virtual std::string loadStart(std::size_t atMost) const {
    std::string start = load();
    if (start.size() > atMost) start.resize(atMost);
    return start;
  }
  // Makes the stored bytes the file `name`, replacing one of that name whole. Raises
  // "Cannot open or create file '" + name + "'" or a write failure; the value is then gone.
  virtual void commitAs(std::string_view name) = 0;
};
