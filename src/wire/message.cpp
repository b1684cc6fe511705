/*
 * Turns wire fields into integers, with error texts that quote a bounded excerpt of the field, and
 * writes and reads the message wire form. serializeTo writes a header of marker, time, sender and
 * type, then a pair section that merges the in-memory values and the spilled values in key order.
 * parse runs the resumable WireDecoder once without limits; on invalid input it leaves the message
 * finished but marked invalid, with placeholder fields. The value setters drop a spilled entry of
 * the same key, and setSpilled erases the in-memory one, so a key set through them sits in one map
 * only.
 */
#include "wire/message.h"

#include <charconv>
#include <limits>

#include "wire/message_stream.h"

std::string fieldExcerpt(std::string_view field) {
  constexpr std::size_t kQuoted = 64;
  if (field.size() <= kQuoted) return std::string(field);
  std::size_t cut = kQuoted;
  // Back up over continuation bytes to the start of the character the cut would split;
  // a run of stray continuation bytes is cut where it is.
  for (std::size_t back = 0; back <= 3; ++back) {
    // field[cut] is the first byte left out; when it is not a continuation byte (10xxxxxx), no
    // character is split. Example: a 3-byte character starting at byte 63 makes field[64] a
    // continuation and field[63] a lead byte, so cut becomes 63.
    if ((static_cast<unsigned char>(field[cut - back]) & 0xC0) != 0x80) {
      cut -= back;
      break;
    }
  }
  std::string out(field.substr(0, cut));
  out.append("...");
  return out;
}

std::string conversionError::text(std::string_view field) {
  return "conversion " + fieldExcerpt(field);
}

std::string conversionError::tooLongText(std::string_view start) {
  const std::string excerpt = fieldExcerpt(start);
  std::string text = "conversion " + excerpt;
  // An excerpt shorter than the start already ends in "...".
  if (excerpt.size() == start.size()) text.append("...");
  return text;
}

conversionError::conversionError(std::string_view field) : std::runtime_error(text(field)) {}

conversionError conversionError::tooLong(std::string_view start) {
  return conversionError(Text{}, tooLongText(start));
}

std::string overflowError::text(std::string_view field) {
  return "Error: overflow " + fieldExcerpt(field);
}

overflowError::overflowError(std::string_view field) : std::runtime_error(text(field)) {}

namespace {

template <typename Int>
NumberCheck checkInteger(std::string_view field, Int& out) noexcept {
  std::string_view digits = field;
  bool negative = false;
  // At most one sign is taken, so "+" or "-" alone leaves no digits and is malformed.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return NumberCheck::malformed;
  // Every character is checked before any arithmetic, so "99999999999x" reports malformed, not
  // overflow.
  for (char c : digits) {
    if (c < '0' || c > '9') return NumberCheck::malformed;
  }
  // Accumulate towards the sign so that the most negative value fits too.
  Int value = 0;
  for (char c : digits) {
    const Int digit = static_cast<Int>(c - '0');
    if (negative) {
      // For int32, min is -2147483648. With value -214748364 and digit 8, (min+8)/10 is
      // -214748364, so -2147483648 is accepted. With digit 9, (min+9)/10 truncates to -214748363,
      // and the value is below it: overflow.
      if (value < (std::numeric_limits<Int>::min() + digit) / 10) return NumberCheck::overflow;
      value = static_cast<Int>(value * 10 - digit);
    } else {
      // With value 214748364, digit 7 passes because (max-7)/10 is 214748364. Digit 8 fails
      // because (max-8)/10 is 214748363.
      if (value > (std::numeric_limits<Int>::max() - digit) / 10) return NumberCheck::overflow;
      value = static_cast<Int>(value * 10 + digit);
    }
  }
  // out is written only on success; on failure the caller's variable keeps its old value.
  out = value;
  return NumberCheck::ok;
}

template <typename Int>
Int toInteger(std::string_view field) {
  Int value = 0;
  switch (checkInteger(field, value)) {
    case NumberCheck::ok:
      break;
    case NumberCheck::malformed:
      throw conversionError(field);
    case NumberCheck::overflow:
      throw overflowError(field);
  }
  return value;
}

template <typename Int>
void appendDecimal(std::string& out, Int value) {
  // A 64-bit value with its sign is at most 20 characters, so to_chars has room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

std::int32_t toInt32(std::string_view field) {
  return toInteger<std::int32_t>(field);
}
std::int64_t toInt64(std::string_view field) {
  return toInteger<std::int64_t>(field);
}
NumberCheck checkInt32(std::string_view field, std::int32_t& value) noexcept {
  return checkInteger(field, value);
}
NumberCheck checkInt64(std::string_view field, std::int64_t& value) noexcept {
  return checkInteger(field, value);
}

message::message() = default;

message::message(std::int64_t time_, std::string from_, std::string msg, msgType type_)
    : isValid(true), type(type_), from(std::move(from_)), time(time_) {
  values.insert_or_assign("msg", std::move(msg));
}

namespace {

// Enough room for the pair section of m's wire form.
std::size_t valuesRoom(const message& m) {
  // 12 bytes cover the pair count and its '|'; 12 more per pair cover the length digits and two
  // '|'.
  std::size_t size = 12;
  for (const auto& [key, value] : m.values) size += key.size() + value.size() + 12;
  for (const auto& [key, value] : m.spilled) size += key.size() + value->size() + 12;
  return size;
}

// Appends the pair section of m's wire form to out.
void appendValues(const message& m, std::string& out) {
  // Written as count|key|length|value..., with no separator between pairs: the length marks where
  // a value ends. Example: one value msg="hi" gives "1|msg|2|hi".
  appendDecimal(out, m.values.size() + m.spilled.size());
  out.push_back('|');
  const auto pair = [&out](const std::string& key, std::string_view value) {
    out.append(key);
    out.push_back('|');
    appendDecimal(out, value.size());
    out.push_back('|');
    out.append(value);
  };
  // Both maps in key order, as if they were one.
  auto kept = m.values.begin();
  auto away = m.spilled.begin();
  while (kept != m.values.end() || away != m.spilled.end()) {
    // A kept value goes first when no spilled entry is left or when its key sorts before the next
    // spilled key; otherwise the spilled value is read back with load().
    if (away == m.spilled.end() || (kept != m.values.end() && kept->first < away->first)) {
      pair(kept->first, kept->second);
      ++kept;
    } else {
      pair(away->first, away->second->load());
      ++away;
    }
  }
}

}  // namespace

std::string message::serialize() const {
  std::string out;
  serializeTo(out);
  return out;
}

void message::serializeTo(std::string& out) const {
  // One block for the whole message, sized before the first byte is written: a large
  // message is neither copied nor moved on its way out, and a small one costs one
  // allocation at most.
  out.clear();
  out.reserve(kMessageMarker.size() + from.size() + 48 + valuesRoom(*this));
  out.append(kMessageMarker);
  // Example header after the marker: time 5, sender "a", type 2 give "5|a|2|".
  appendDecimal(out, time);
  out.push_back('|');
  out.append(from);
  out.push_back('|');
  appendDecimal(out, type);
  out.push_back('|');
  appendValues(*this, out);
}

std::string message::serializeValues() const {
  std::string out;
  out.reserve(valuesRoom(*this));
  appendValues(*this, out);
  return out;
}

std::size_t message::parse(std::string_view data) {
  // A one-shot parse is the resumable decoder run once over the whole input.
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  WireDecoder decoder(kNoLimit, kNoLimit, kNoLimit);
  const WireDecoder::Result result = decoder.feed(data, *this);
  // The return value is the number of bytes taken. On complete, the decoder may stop before the
  // end of data. On needMore, all input counts as taken and the message stays as the decoder left
  // it.
  switch (result.status) {
    case WireDecoder::Status::complete:
      return result.used;
    case WireDecoder::Status::needMore:
      return data.size();
    case WireDecoder::Status::invalid:
      break;
  }
  // An invalid input leaves a finished message (isComplete) that callers can tell from a good one
  // by isValid false, time -1 and no values.
  time = -1;
  from = "NONE";
  clearValues();
  isValid = false;
  isComplete = true;
  return data.size();
}

void message::setMessage(msgType newType, std::string msg) {
  type = newType;
  setValue("msg", std::move(msg));
}

std::string message::getValue(std::string_view key) const {
  const std::string* value = findValue(key);
  // Only the in-memory values are searched, so a key that is only spilled reads as kNoData until
  // loadSpilled runs.
  return value ? *value : std::string(kNoData);
}

void message::dropSpilled(std::string_view key) {
  if (spilled.empty()) return;
  if (const auto it = spilled.find(key); it != spilled.end()) spilled.erase(it);
}

void message::setValue(std::string key, std::string value) {
  dropSpilled(key);
  values.insert_or_assign(key, std::move(value));
}

const PairList::value_type& message::takeValue(std::string_view key, std::string& value) {
  dropSpilled(key);
  return values.append(key, value);
}

void message::reset(std::int64_t time_, std::string_view from_, std::string_view msg,
                    msgType type_) {
  isValid = true;
  isComplete = false;
  type = type_;
  from.assign(from_);
  time = time_;
  clearValues();
  values.valueFor("msg").assign(msg);
}

std::string& message::valueFor(std::string_view key) {
  dropSpilled(key);
  return values.valueFor(key);
}

void message::clearValues() {
  values.clear();
  spilled.clear();
}

void message::releaseValues() {
  values.release();
  spilled.clear();
}

std::string message::getMsg() const {
  return getValue("msg");
}

std::string message::getCommand() const {
  // A message of any other type gives an empty string, not kNoData.
  return type == msgCommand ? getMsg() : std::string();
}

const std::string* message::findValue(std::string_view key) const {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

SpilledValue* message::findSpilled(std::string_view key) const {
  const auto it = spilled.find(key);
  return it == spilled.end() ? nullptr : it->second.get();
}

void message::setSpilled(std::string key, std::shared_ptr<SpilledValue> value) {
  // The in-memory copy goes first, so the key is serialized once, from the spilled value.
  values.erase(key);
  spilled.insert_or_assign(std::move(key), std::move(value));
}

void message::loadSpilled() {
  // Each entry is erased only after its loaded value is stored, one key at a time, until none is
  // left spilled.
  while (!spilled.empty()) {
    const auto it = spilled.begin();
    values.insert_or_assign(it->first, it->second->load());
    spilled.erase(it);
  }
}
