// Parses arbitrary bytes as one message. A parse may refuse the input with one of the
// record's own errors, but must never crash; a whole message must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/message.h"
#include "wire/message_stream.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  message parsed;
  std::size_t used = 0;
  try {
    used = parsed.parse(input);
  } catch (const conversionError&) {
    return 0;
  } catch (const overflowError&) {
    return 0;
  } catch (const messageTooLarge&) {
    return 0;  // a sender or key past its bound
  }
  require(used <= size);
  if (!parsed.isValid) {
    require(used == size);
    return 0;
  }
  if (!parsed.isComplete) {
    require(used == size);
    return 0;
  }
  // The wire form, written out here from the fields as the format describes it.
  std::string expected(kMessageMarker);
  expected += std::to_string(parsed.time) + "|" + parsed.from + "|" + std::to_string(parsed.type) +
              "|" + std::to_string(parsed.values.size()) + "|";
  for (const auto& [key, value] : parsed.values) {
    expected += key + "|" + std::to_string(value.size()) + "|" + value;
  }
  const std::string wire = parsed.serialize();
  require(wire == expected);
  require(parsed.serialize() == expected);  // serializing changes nothing
  message again;
  require(again.parse(wire) == wire.size());
  require(again.isValid && again.isComplete);
  require(again.time == parsed.time && again.from == parsed.from && again.type == parsed.type);
  require(again.values == parsed.values);
  return 0;
}
