/*
 * Checks the message wire format in both directions: serialize builds the bytes from a record,
 * parse reads one message from the front of a buffer and returns how many bytes it used, and
 * toInt32/toInt64 convert the decimal fields. A parse can end in one of four ways: a complete
 * message, a valid message still waiting for bytes, input that is not a message, or a raised
 * conversionError or overflowError. The shared constants are fixed byte strings, so a change in
 * field order or separators shows up directly as a mismatch.
 */
#include "wire/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// The layout is marker, time, sender, type and pair count, each ended by '|'. Each pair follows as
// key|length| and then exactly length value bytes with no terminator. Here 12 marker bytes plus 19
// field bytes give 31.
const std::string kChatHi = "{xxKQ7COMxx}-1|Bob|2|1|msg|2|hi";
// Its bytes add up to 12 + 3 + 4 + 2 + 2 + 17 for the file_name pair + 20 for the msg pair, which
// is 60. The next key begins right after the last value byte.
const std::string kDownload = "{xxKQ7COMxx}-1|Bob|1|2|file_name|5|a.txtmsg|13|DOWNLOAD_FILE";

TEST(MessageWire, ChatLineSerializesToTheDocumentedBytes) {
  message m(-1, "Bob", "hi", msgChat);
  EXPECT_EQ(m.serialize(), kChatHi);
  // serialize must leave the record unchanged, so calling it twice gives the same bytes.
  EXPECT_EQ(m.serialize(), kChatHi) << "a second call changed the bytes";

  message parsed;
  ASSERT_EQ(parsed.parse(kChatHi), 31u);
  EXPECT_TRUE(parsed.isValid);
  EXPECT_TRUE(parsed.isComplete);
  EXPECT_EQ(parsed.from, "Bob");
  EXPECT_EQ(parsed.type, msgChat);
  EXPECT_EQ(parsed.time, -1);
  ASSERT_EQ(parsed.values.size(), 1u);
  EXPECT_EQ(parsed.getMsg(), "hi");
}

TEST(MessageWire, TwoPairsRunStraightIntoEachOther) {
  message m(-1, "Bob", "DOWNLOAD_FILE", msgCommand);
  m.setValue("file_name", "a.txt");
  EXPECT_EQ(m.serialize(), kDownload);  // the pairs in the record's key order
  message parsed;
  ASSERT_EQ(parsed.parse(kDownload), 60u);
  EXPECT_EQ(parsed.getValue("file_name"), "a.txt");
  EXPECT_EQ(parsed.getCommand(), "DOWNLOAD_FILE");
}

TEST(MessageWire, DefaultRecordAndEmptyPairSection) {
  message empty;
  EXPECT_FALSE(empty.isValid);
  // A default record serializes with time -1, sender Guest, type 0 and no pairs, even though it is
  // not valid.
  EXPECT_EQ(empty.serialize(), "{xxKQ7COMxx}-1|Guest|0|0|");

  const std::string noPairs = "{xxKQ7COMxx}-1|Bob|2|0|";
  message parsed;
  ASSERT_EQ(parsed.parse(noPairs), 23u);
  EXPECT_TRUE(parsed.isComplete);
  EXPECT_TRUE(parsed.values.empty());
  // getMsg returns the text "No Data" when there is no msg key.
  EXPECT_EQ(parsed.getMsg(), "No Data");
}

TEST(MessageWire, ValuesOfAnyBytesRoundTrip) {
  message m(-1, "", "", msgData);
  // Values are length-prefixed, so bars, the marker itself, NUL and 0xff need no escaping.
  m.setValue("raw", "|{xxKQ7COMxx}\0\xff|"s);
  m.setValue("empty", "");
  message parsed;
  const std::string wire = m.serialize();
  ASSERT_EQ(parsed.parse(wire), wire.size());
  EXPECT_EQ(parsed.getValue("raw"), "|{xxKQ7COMxx}\0\xff|"s);
  EXPECT_EQ(parsed.getValue("empty"), "");
  EXPECT_EQ(parsed.getValue("absent"), "No Data");
  EXPECT_EQ(parsed.getCommand(), "");
  EXPECT_EQ(parsed.serialize(), wire);
}

TEST(MessageWire, EveryProperPrefixIsValidAndIncomplete) {
  for (const std::string& wire : {kChatHi, kDownload}) {
    // Each cut from 1 to size-1 is used whole and kept as valid but incomplete, so a reader can
    // wait for more bytes.
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
      message parsed;
      const std::string_view prefix(wire.data(), cut);
      ASSERT_EQ(parsed.parse(prefix), cut) << prefix;
      EXPECT_TRUE(parsed.isValid) << prefix;
      EXPECT_FALSE(parsed.isComplete) << prefix;
    }
  }
  // A cut inside the second value keeps the first pair.
  message parsed;
  // The first 40 bytes end the file_name pair, and 55 stops 8 bytes into DOWNLOAD_FILE.
  parsed.parse(std::string_view(kDownload).substr(0, 55));
  EXPECT_EQ(parsed.getValue("file_name"), "a.txt");
  EXPECT_EQ(parsed.getValue("msg"), "No Data");
}

TEST(MessageWire, InputThatIsNotAMessageIsInvalid) {
  const char* const kCases[] = {"",
                                "x",
                                "hello world, no marker",
                                " {xxKQ7COMxx}-1|Bob|2|0|",
                                "{xxKQ7COMxY}-1|Bob|2|0|",
                                "{xxKQ7x"};
  for (const char* input : kCases) {
    // The record is prefilled so the test can show what a failed parse clears (from becomes NONE,
    // values are emptied) and what it keeps (type).
    message parsed(-1, "kept?", "x", msgChat);
    // Input that is not a message is used whole, including "", a marker preceded by a space, and a
    // prefix of the marker that then diverges.
    EXPECT_EQ(parsed.parse(input), std::string_view(input).size()) << input;
    EXPECT_FALSE(parsed.isValid) << input;
    EXPECT_EQ(parsed.from, "NONE") << input;
    EXPECT_TRUE(parsed.values.empty()) << input;
    EXPECT_EQ(parsed.type, msgChat) << "type is kept: " << input;
  }
}

TEST(MessageWire, BackToBackMessagesAreReadOneAtATime) {
  const std::string two = kChatHi + kDownload;
  message parsed;
  ASSERT_EQ(parsed.parse(two), 31u);
  EXPECT_EQ(parsed.getMsg(), "hi");
  ASSERT_EQ(parsed.parse(std::string_view(two).substr(31)), 60u);
  EXPECT_EQ(parsed.getMsg(), "DOWNLOAD_FILE");
}

TEST(MessageWire, PairCountDecidesWhereTheMessageEnds) {
  message parsed;
  // Fewer pairs declared than present: the rest is not read.
  const std::string fewer = "{xxKQ7COMxx}-1|Bob|2|1|msg|2|hia|1|b";
  // With one pair declared, parsing stops at byte 31 and leaves a|1|b unread.
  EXPECT_EQ(parsed.parse(fewer), 31u);
  EXPECT_EQ(parsed.values.size(), 1u);
  // More declared than present: the message is still on its way.
  const std::string more = "{xxKQ7COMxx}-1|Bob|2|2|msg|2|hi";
  EXPECT_EQ(parsed.parse(more), more.size());
  EXPECT_FALSE(parsed.isComplete);
  // A negative count declares no pairs.
  EXPECT_EQ(parsed.parse("{xxKQ7COMxx}-1|Bob|2|-3|"), 24u);
  EXPECT_TRUE(parsed.isComplete);
}

TEST(MessageWire, DuplicateKeyKeepsTheLaterValue) {
  message parsed;
  // Values are keyed, so the second k replaces the first instead of adding a pair.
  parsed.parse("{xxKQ7COMxx}-1|Bob|2|2|k|1|ak|1|b");
  ASSERT_EQ(parsed.values.size(), 1u);
  EXPECT_EQ(parsed.getValue("k"), "b");
}

TEST(MessageWire, MalformedNumbersRaiseTheirTexts) {
  struct Case {
    std::string wire;
    std::string text;
    bool overflow;
  };
  // Each case must raise the error kind its flag names, with exactly that text. The type field
  // overflows past 32 bits, while the time field only overflows past 64 bits. In the a|b case the
  // sender ends at the first bar, so "b" lands in the type field.
  const Case kCases[] = {
      {"{xxKQ7COMxx}x|Bob|2|0|", "conversion x", false},
      {"{xxKQ7COMxx}|Bob|2|0|", "conversion ", false},
      {"{xxKQ7COMxx}-1|Bob| 2|0|", "conversion  2", false},
      {"{xxKQ7COMxx}-1|Bob|-|0|", "conversion -", false},
      {"{xxKQ7COMxx}-1|Bob|2-|0|", "conversion 2-", false},
      {"{xxKQ7COMxx}-1|a|b|2|0|", "conversion b", false},
      {"{xxKQ7COMxx}-1|Bob|2|1|k|-1|x", "conversion -1", false},
      {"{xxKQ7COMxx}-1|Bob|2|1|k|zz|x", "conversion zz", false},
      {"{xxKQ7COMxx}-1|Bob|2147483648|0|", "Error: overflow 2147483648", true},
      {"{xxKQ7COMxx}-1|Bob|-2147483649|0|", "Error: overflow -2147483649", true},
      {"{xxKQ7COMxx}-1|Bob|-99999999999999999999|0|", "Error: overflow -99999999999999999999",
       true},
      {"{xxKQ7COMxx}9223372036854775808|Bob|2|0|", "Error: overflow 9223372036854775808", true},
  };
  for (const Case& c : kCases) {
    message parsed;
    try {
      parsed.parse(c.wire);
      ADD_FAILURE() << "nothing raised for " << c.wire;
    } catch (const overflowError& e) {
      EXPECT_TRUE(c.overflow) << c.wire;
      EXPECT_EQ(e.what(), c.text);
    } catch (const conversionError& e) {
      EXPECT_FALSE(c.overflow) << c.wire;
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // Fields longer than a number may be are malformed as soon as that shows.
  const std::string digits33(33, '1');
  for (const std::string& wire :
       {"{xxKQ7COMxx}" + digits33 + "|Bob|2|0|", "{xxKQ7COMxx}-1|Bob|2|1|k|" + digits33 + "|x"}) {
    message parsed;
    try {
      parsed.parse(wire);
      ADD_FAILURE() << "nothing raised for " << wire;
    } catch (const conversionError& e) {
      EXPECT_EQ(e.what(), "conversion " + std::string(32, '1') + "...");
    }
  }
  // What was read before the bad field stays.
  message parsed;
  // Time and sender were already stored when the type field raised.
  EXPECT_THROW(parsed.parse("{xxKQ7COMxx}5|Bob|zz|0|"), conversionError);
  EXPECT_EQ(parsed.time, 5);
  EXPECT_EQ(parsed.from, "Bob");
}

TEST(MessageWire, ErrorTextsQuoteAtMost64BytesOfAField) {
  // Calls toInt64 directly and catches std::exception, so both error kinds come back as text.
  const auto textOf = [](std::string_view field) -> std::string {
    try {
      toInt64(field);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "nothing raised";
  };
  struct Case {
    std::string field;
    std::string text;
  };
  // Quotes are capped at 64 bytes plus "...". The cut backs up so a UTF-8 character is not split:
  // 63 bytes plus a 2-byte character would reach 65, so only 63 are kept. Likewise 62 or 61 bytes
  // before a 4-byte one are kept alone. Lone continuation bytes are cut at 64.
  const Case kCases[] = {
      {std::string(64, 'x'), "conversion " + std::string(64, 'x')},
      {std::string(65, 'x'), "conversion " + std::string(64, 'x') + "..."},
      {std::string(100 << 10, 'x'), "conversion " + std::string(64, 'x') + "..."},
      {std::string(1000, '9'), "Error: overflow " + std::string(64, '9') + "..."},
      // The cut does not split a character...
      {std::string(63, 'a') + "\xc3\xa9"
                              "b",
       "conversion " + std::string(63, 'a') + "..."},
      {std::string(62, 'a') + "\xf0\x9f\x98\x80", "conversion " + std::string(62, 'a') + "..."},
      {std::string(61, 'a') + "\xf0\x9f\x98\x80" + "b",
       "conversion " + std::string(61, 'a') + "..."},
      // ... but a run of stray continuation bytes is no character to keep whole.
      {std::string(70, '\x80'), "conversion " + std::string(64, '\x80') + "..."},
  };
  for (const Case& c : kCases) EXPECT_EQ(textOf(c.field), c.text) << c.field.substr(0, 70);
}

TEST(MessageWire, DecimalConversionAcceptsSignsZerosAndTheFullRange) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // A leading plus, leading zeros, -0 and both int32 limits are all accepted.
  const Case kCases[] = {{"+7", 7},
                         {"007", 7},
                         {"-0", 0},
                         {"2147483647", 2147483647},
                         {"-2147483648", -2147483648LL},
                         {"000000000000000000000042", 42}};
  for (const Case& c : kCases) EXPECT_EQ(toInt32(c.text), c.value) << c.text;
  EXPECT_EQ(toInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(toInt64("9223372036854775807"), INT64_MAX);
  // Refused are empty text, bare or doubled signs, spaces on either side, exponent and hex forms,
  // and a digit outside ASCII.
  const char* const kRefused[] = {"", "+", "-", " 1", "1 ", "+-1", "1e3", "0x10", "١"};
  for (const char* text : kRefused) EXPECT_THROW(toInt32(text), conversionError) << text;
}

}  // namespace
