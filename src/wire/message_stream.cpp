#include "wire/message_stream.h"

#include <algorithm>
#include <cstring>

namespace {

std::string limitText(std::size_t limit) {
  if (limit >= (std::size_t{1} << 20) && limit % (std::size_t{1} << 20) == 0) {
    return std::to_string(limit >> 20) + " MiB";
  }
  return std::to_string(limit) + " bytes";
}

}  // namespace

messageTooLarge messageTooLarge::bytes(std::size_t limit) {
  return messageTooLarge("Message too large: dropped (the limit is " + limitText(limit) + ")");
}

messageTooLarge messageTooLarge::pairs(std::size_t limit) {
  return messageTooLarge("Message has too many pairs: dropped (the limit is " +
                         std::to_string(limit) + ")");
}

messageTooLarge messageTooLarge::memory(std::size_t limit) {
  return messageTooLarge("Message holds too much memory: dropped (the limit is " +
                         limitText(limit) + ")");
}

messageTooLarge messageTooLarge::name(std::string_view what, std::size_t limit) {
  return messageTooLarge(std::string(what) + " too long: dropped (the limit is " +
                         limitText(limit) + ")");
}

namespace {

// Hands the exception a fault stands for to `use`, which either raises it or reads it.
template <typename Use>
decltype(auto) withException(const WireDecoder::Fault& fault, Use&& use) {
  using Kind = WireDecoder::Fault::Kind;
  switch (fault.kind) {
    case Kind::number:
      return use(conversionError(fault.field));
    case Kind::numberTooLong:
      return use(conversionError::tooLong(fault.field));
    case Kind::overflow:
      return use(overflowError(fault.field));
    case Kind::tooManyBytes:
      return use(messageTooLarge::bytes(fault.limit));
    case Kind::tooManyPairs:
      return use(messageTooLarge::pairs(fault.limit));
    case Kind::tooMuchMemory:
      return use(messageTooLarge::memory(fault.limit));
    case Kind::nameTooLong:
    case Kind::none:
      break;
  }
  return use(messageTooLarge::name(fault.field, fault.limit));
}

}  // namespace

std::string WireDecoder::Fault::text() const {
  // The malformed numbers that every broken or hostile peer sends are worded without
  // making an exception first; the rarer oversized messages take the long way.
  switch (kind) {
    case Kind::number:
      return conversionError::text(field);
    case Kind::numberTooLong:
      return conversionError::tooLongText(field);
    case Kind::overflow:
      return overflowError::text(field);
    default:
      return withException(*this, [](const std::exception& e) { return std::string(e.what()); });
  }
}

void WireDecoder::Fault::raise() const {
  withException(*this, [](auto&& e) { throw e; });
  // withException always raises here; this only tells the compiler so.
  throw std::logic_error("WireDecoder::Fault::raise");
}

namespace {

// What a spilled value costs the record besides its key's buffer: a node of its map.
constexpr std::size_t kSpilledEntryBytes = 96;

}  // namespace

WireDecoder::WireDecoder(std::size_t limit, std::size_t pairLimit, std::size_t memoryLimit)
    : limit_(limit), pairLimit_(pairLimit), memoryLimit_(memoryLimit) {}

void WireDecoder::reset() {
  phase_ = Phase::marker;
  markerMatched_ = 0;
  consumed_ = 0;
  fieldBuffer_.clear();
  pairsLeft_ = 0;
  pairsHeld_ = 0;
  stringsHeld_ = 0;
  pendingKey_.clear();
  // Give back the memory of a large value; a small value's buffer is kept for the next
  // message, as a field buffer is (fields are bounded).
  if (pendingValue_.capacity() > PairList::kKeptBufferBytes) {
    std::string().swap(pendingValue_);
  } else {
    pendingValue_.clear();
  }
  pendingSpill_.reset();
  valueLength_ = 0;
  valueReceived_ = 0;
}

std::size_t WireDecoder::heldBytes() const {
  return fieldBuffer_.capacity() + pendingKey_.capacity() + pendingValue_.capacity();
}

WireDecoder::Field WireDecoder::takeField(std::string_view input, std::size_t& pos,
                                          std::string_view& field, Fault& fault) {
  const bool number = phase_ != Phase::from && phase_ != Phase::key;
  const std::size_t bound = number ? kMaxNumberBytes : kMaxNameBytes;
  // The "|" may come at most right after `room` more bytes of the field.
  const std::size_t room = bound - fieldBuffer_.size();
  const std::size_t left = input.size() - pos;
  const std::size_t window = std::min(left, room + 1);
  const void* bar = window == 0 ? nullptr : std::memchr(input.data() + pos, '|', window);
  if (bar == nullptr && left > room) {
    // The field passes its bound: it is malformed whatever follows.
    if (number) {
      fault.kind = Fault::Kind::numberTooLong;
      fault.field = fieldBuffer_;
      fault.field.append(input.substr(pos, room));
    } else {
      fault.kind = Fault::Kind::nameTooLong;
      fault.field = phase_ == Phase::from ? "Sender name" : "Key";
      fault.limit = bound;
    }
    pos += window;
    return Field::faulty;
  }
  if (bar == nullptr) {
    fieldBuffer_.append(input.substr(pos));
    pos = input.size();
    return Field::partial;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(bar) - input.data());
  if (fieldBuffer_.empty()) {
    field = input.substr(pos, end - pos);
  } else {
    // The field began in an earlier read: complete it in the buffer, which the caller
    // reads before the next field is taken.
    fieldBuffer_.append(input.substr(pos, end - pos));
    field = fieldBuffer_;
  }
  pos = end + 1;
  return Field::whole;
}

void WireDecoder::finishValue(message& record) {
  if (pendingSpill_) {
    stringsHeld_ += kSpilledEntryBytes + PairList::bufferBytes(pendingKey_);
    record.setSpilled(std::move(pendingKey_), std::move(pendingSpill_));
    pendingSpill_.reset();
  } else {
    // The pending value keeps a buffer (its own or the record's spare one), so a stream
    // refilling one record allocates nothing for values like the last ones.
    const PairList::value_type& stored = record.takeValue(pendingKey_, pendingValue_);
    stringsHeld_ += PairList::bufferBytes(stored.first) + PairList::bufferBytes(stored.second);
  }
  pairsHeld_ = record.values.slotBytes() + stringsHeld_;
  pendingKey_.clear();
  pendingValue_.clear();
}

WireDecoder::Result WireDecoder::feed(std::string_view input, message& record) {
  Fault fault;
  const Result result = decode(input, record, fault);
  if (fault.kind != Fault::Kind::none) fault.raise();
  return result;
}

WireDecoder::Result WireDecoder::decode(std::string_view input, message& record, Fault& fault) {
  fault.kind = Fault::Kind::none;
  if (input.empty()) return {atBoundary() ? Status::invalid : Status::needMore, 0};

  // The decoder never looks past the limit, so a message is dropped at the same byte
  // however the stream was cut into reads.
  const bool clipped = input.size() > limit_ - consumed_;
  if (clipped) input = input.substr(0, limit_ - consumed_);
  std::size_t pos = 0;

  // The message is given up: the decoder goes back to a boundary, the record keeps what
  // was read before the fault.
  const auto faulty = [&]() -> Result {
    usedBeforeFault_ = pos;
    reset();
    return {Status::invalid, pos};
  };
  const auto fail = [&](Fault::Kind kind, std::string_view field, std::size_t limit) {
    fault.kind = kind;
    fault.field.assign(field);
    fault.limit = limit;
    return faulty();
  };
  const auto badNumber = [&](NumberCheck check, std::string_view field) {
    return fail(check == NumberCheck::overflow ? Fault::Kind::overflow : Fault::Kind::number, field,
                0);
  };
  // The pairs stored, the decoder's buffers and `more` pass the memory limit.
  const auto overMemory = [&](std::size_t more) {
    return pairsHeld_ + heldBytes() + more > memoryLimit_;
  };
  // Every field read completely is stored at once, so that the record holds what was read
  // when a later field turns out to be malformed.
  const auto needMore = [&]() -> Result {
    pos = input.size();
    if (clipped) return fail(Fault::Kind::tooManyBytes, {}, limit_);
    // A value larger than the room made for it grew as it arrived.
    if (overMemory(0)) return fail(Fault::Kind::tooMuchMemory, {}, memoryLimit_);
    consumed_ += input.size();
    record.isValid = true;
    record.isComplete = false;
    return {Status::needMore, input.size()};
  };
  const auto complete = [&]() -> Result {
    record.isValid = true;
    record.isComplete = true;
    reset();
    return {Status::complete, pos};
  };

  try {
    std::string_view field;
    // How the phase's field was taken; a phase that did not get it whole leaves the switch
    // at once, and the loop then waits for more input or gives the message up.
    Field taken = Field::whole;
    while (true) {
      switch (phase_) {
        case Phase::marker: {
          const std::size_t want = kMessageMarker.size() - markerMatched_;
          const std::size_t take = std::min(want, input.size());
          if (input.substr(0, take) != kMessageMarker.substr(markerMatched_, take)) {
            // Not a marker, or a carried beginning of one that the new bytes do not continue.
            reset();
            return {Status::invalid, 0};
          }
          if (markerMatched_ == 0) {
            record.time = -1;
            record.from = "NONE";
            record.clearValues();
            record.isValid = true;
            record.isComplete = true;
          }
          markerMatched_ += take;
          pos = take;
          if (markerMatched_ < kMessageMarker.size()) return needMore();
          phase_ = Phase::time;
          break;
        }
        case Phase::time: {
          if ((taken = takeField(input, pos, field, fault)) != Field::whole) break;
          std::int64_t time = 0;
          if (const NumberCheck check = checkInt64(field, time); check != NumberCheck::ok) {
            return badNumber(check, field);
          }
          record.time = time;
          fieldBuffer_.clear();
          phase_ = Phase::from;
          break;
        }
        case Phase::from:
          if ((taken = takeField(input, pos, field, fault)) != Field::whole) break;
          record.from.assign(field);
          fieldBuffer_.clear();
          phase_ = Phase::type;
          break;
        case Phase::type: {
          if ((taken = takeField(input, pos, field, fault)) != Field::whole) break;
          std::int32_t type = 0;
          if (const NumberCheck check = checkInt32(field, type); check != NumberCheck::ok) {
            return badNumber(check, field);
          }
          record.type = type;
          fieldBuffer_.clear();
          phase_ = Phase::count;
          break;
        }
        case Phase::count: {
          if ((taken = takeField(input, pos, field, fault)) != Field::whole) break;
          std::int32_t count = 0;
          if (const NumberCheck check = checkInt32(field, count); check != NumberCheck::ok) {
            return badNumber(check, field);
          }
          pairsLeft_ = count;
          fieldBuffer_.clear();
          if (pairsLeft_ <= 0) return complete();
          // A message can only fail once it has more pairs than the limit: no pair is
          // read for it.
          if (static_cast<std::size_t>(pairsLeft_) > pairLimit_) {
            return fail(Fault::Kind::tooManyPairs, {}, pairLimit_);
          }
          phase_ = Phase::key;
          break;
        }
        case Phase::key:
          if ((taken = takeField(input, pos, field, fault)) != Field::whole) break;
          pendingKey_.assign(field);
          fieldBuffer_.clear();
          phase_ = Phase::length;
          break;
        case Phase::length: {
          if ((taken = takeField(input, pos, field, fault)) != Field::whole) break;
          std::int32_t length = 0;
          if (const NumberCheck check = checkInt32(field, length); check != NumberCheck::ok) {
            return badNumber(check, field);
          }
          if (length < 0) return fail(Fault::Kind::number, field, 0);
          fieldBuffer_.clear();
          valueLength_ = static_cast<std::size_t>(length);
          if (consumed_ + pos + valueLength_ > limit_) {
            return fail(Fault::Kind::tooManyBytes, {}, limit_);
          }
          pendingValue_.clear();
          pendingSpill_.reset();
          valueReceived_ = 0;
          if (spill_.make && valueLength_ >= spill_.threshold) {
            pendingSpill_ = spill_.make(pendingKey_, valueLength_);
          }
          // Room for the bytes at hand or up to 1 MiB, not for any length announced: a
          // value declared huge and never sent costs little, one that does arrive grows as
          // it comes, and one of up to 1 MiB in many reads is placed once, not moved up
          // through every size on the way (fresh pages for each, which cost more than the
          // bytes).
          // The pairs so far and that room must fit the memory limit: a message of many
          // tiny pairs is dropped here, at the pair that would pass it.
          const std::size_t room =
              pendingSpill_ ? 0
                            : std::min(valueLength_, std::max(input.size() - pos, kValueRoomAhead));
          if (overMemory(room > pendingValue_.capacity() ? room - pendingValue_.capacity() : 0)) {
            return fail(Fault::Kind::tooMuchMemory, {}, memoryLimit_);
          }
          if (!pendingSpill_) pendingValue_.reserve(room);
          phase_ = Phase::value;
          break;
        }
        case Phase::value: {
          const std::size_t take = std::min(valueLength_ - valueReceived_, input.size() - pos);
          // Straight from the read into its place: memory, or where the spill keeps it.
          if (pendingSpill_) {
            pendingSpill_->append(input.substr(pos, take));
          } else {
            pendingValue_.append(input.data() + pos, take);
          }
          valueReceived_ += take;
          pos += take;
          if (valueReceived_ < valueLength_) return needMore();
          finishValue(record);
          if (--pairsLeft_ == 0) return complete();
          phase_ = Phase::key;
          break;
        }
      }
      if (taken == Field::partial) return needMore();
      if (taken == Field::faulty) return faulty();
    }
  } catch (...) {
    usedBeforeFault_ = pos;
    reset();
    throw;
  }
}

MessageStream::MessageStream(std::size_t limit, std::size_t pairLimit, std::size_t memoryLimit)
    : decoder_(limit, pairLimit, memoryLimit) {}

void MessageStream::reset() {
  decoder_.reset();
  skipping_ = false;
  junkBeforeCandidate_ = false;
}

MessageStream::Step MessageStream::skip(std::string_view input, std::size_t from, bool newRun) {
  // The next place where a marker, or the beginning of one cut by the end of the input,
  // starts. The marker holds only one "{", so a failed match never hides another one.
  std::size_t at = from;
  while (at < input.size()) {
    const void* brace = std::memchr(input.data() + at, '{', input.size() - at);
    if (brace == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(brace) - input.data());
    const std::size_t take = std::min(kMessageMarker.size(), input.size() - at);
    if (input.substr(at, take) == kMessageMarker.substr(0, take)) {
      skipping_ = false;
      junkBeforeCandidate_ = true;
      return {Outcome::skipped, at, newRun, {}};
    }
    ++at;
  }
  skipping_ = true;
  return {Outcome::skipped, input.size(), newRun, {}};
}

MessageStream::Step MessageStream::next(std::string_view input, message& record) {
  if (skipping_) return skip(input, 0, false);

  const bool carrying = !decoder_.atBoundary();
  WireDecoder::Result result;
  WireDecoder::Fault fault;
  // Drops the rest of the faulty message silently up to the next marker.
  const auto dropped = [&](std::string error) -> Step {
    skipping_ = true;
    junkBeforeCandidate_ = false;
    return {Outcome::dropped, decoder_.usedBeforeFault(), false, std::move(error)};
  };
  try {
    result = decoder_.decode(input, record, fault);
  } catch (const std::exception& failure) {
    return dropped(failure.what());
  }
  if (fault.kind != WireDecoder::Fault::Kind::none) return dropped(fault.text());
  switch (result.status) {
    case WireDecoder::Status::complete:
      junkBeforeCandidate_ = false;
      return {Outcome::complete, result.used, false, {}};
    case WireDecoder::Status::needMore:
      return {Outcome::incomplete, result.used, false, {}};
    case WireDecoder::Status::invalid:
      break;
  }
  // Not a message here. When carried bytes were dropped (the start of a marker cut by a
  // read, then not continued), the first new byte may itself start a marker, and the run
  // of garbage the carried bytes ended, if any, goes on; otherwise the first byte is
  // known not to start one.
  const bool newRun = !(carrying && junkBeforeCandidate_);
  junkBeforeCandidate_ = false;
  return skip(input, carrying ? 0 : 1, newRun);
}
