/*
 * Checks that utcTimeText writes milliseconds since the Unix epoch as an email-header date in UTC.
 * Fractions fall to the earlier second, so -1 gives 23:59:59 of 1969. A 29 February case is
 * included.
 */
#include "wire/utc_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UtcTimeText, FormatsLikeTheHeaderOfAnEmail) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case kCases[] = {
      {1231138989750, "Mon, 05 Jan 2009 07:03:09 UTC"},
      {0, "Thu, 01 Jan 1970 00:00:00 UTC"},
      {-1, "Wed, 31 Dec 1969 23:59:59 UTC"},
      {1798761599999, "Thu, 31 Dec 2026 23:59:59 UTC"},
      {951868799999, "Tue, 29 Feb 2000 23:59:59 UTC"},
      {951868800000, "Wed, 01 Mar 2000 00:00:00 UTC"},
  };
  for (const Case& c : kCases) EXPECT_EQ(utcTimeText(c.millis), c.text) << c.millis;
}

}  // namespace
