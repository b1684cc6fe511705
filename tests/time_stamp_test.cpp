#include "frontend/time_stamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "utf8_check.h"

namespace {

// Local time is UTC while a test runs, so that the stamps are known.
class UtcStamps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  static constexpr std::time_t kWhen = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

 private:
  std::optional<std::string> saved_;
};

TEST_F(UtcStamps, AFormatMakesItsTime) {
  struct Case {
    std::string format;
    std::string stamp;
  };
  const Case kCases[] = {
      {"%H:%M", "22:13"},
      {"%H:%M:%S", "22:13:20"},
      {"[%d.%m. %H:%M]", "[14.11. 22:13]"},
      {"%Y-%m-%dT%H", "2023-11-14T22"},
      {"%%%H", "%22"},
      {"at %", "at %"},
      // Nothing a format holds can end the line or drive the terminal.
      {"%H%n%M%t", "22^J13^I"},
      {"\xff%H",
       "\xEF\xBF\xBD"
       "22"},
      {"%5H|%-d", "00022|14"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(formatStamp(c.format, kWhen), c.stamp) << c.format;
  }
}

// A hostile format makes a bounded stamp of valid UTF-8 and nothing worse.
TEST_F(UtcStamps, NoFormatMakesMoreThanTheBound) {
  const std::string kFormats[] = {
      "%1000000Y",
      "%c%c%c%c%c%c%c%c%c%c%c%c",
      std::string(200, 'x'),
      "%H" + std::string(100, 'x') + "%M",
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
      "%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n%n",
      std::string(60, '\xff'),
      "%E%O%_%",
  };
  for (const std::string& format : kFormats) {
    const std::string stamp = formatStamp(format, kWhen);
    EXPECT_LE(stamp.size(), kMaxStampBytes) << format;
    EXPECT_EQ(utf8check::firstControl(stamp), "") << format;
    EXPECT_EQ(stamp.find_first_of("\n\t"), std::string::npos) << format;
  }
  // The bound cuts what is there, not the whole stamp.
  EXPECT_EQ(formatStamp(std::string(200, 'x'), kWhen), std::string(kMaxStampBytes, 'x'));
  EXPECT_EQ(formatStamp("%H" + std::string(100, 'x'), kWhen),
            "22" + std::string(kMaxStampBytes - 2, 'x'));
}

TEST_F(UtcStamps, AStampFollowsTheSecond) {
  TimeStamp stamp("%H:%M:%S");
  EXPECT_EQ(stamp.at(kWhen), "22:13:20");
  EXPECT_EQ(stamp.at(kWhen), "22:13:20");
  EXPECT_EQ(stamp.at(kWhen + 1), "22:13:21");
}

}  // namespace
