/*
 * Checks that UTC time text and seconds since 1970 convert into each other, and that incomplete,
 * impossible or differently written times are refused.
 */
#include "common/text/utc_time.h"

#include <gtest/gtest.h>

namespace {

using tessadon::tools::FormatUtcTime;
using tessadon::tools::ParseUtcTime;

TEST(ToolsUtcTime, ParsesAndFormatsTheSameInstant) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-20T20:18:39Z", 1797797919},
      {"2000-02-29T23:59:59Z", 951868799},
      {"1969-12-31T23:59:59Z", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUtcTime(c.text), c.seconds) << c.text;
    EXPECT_EQ(FormatUtcTime(c.seconds), c.text);
  }
  // Parsing also takes a lowercase t and z and drops the fraction, so this gives the same second
  // as 20:18:39Z above.
  EXPECT_EQ(ParseUtcTime("2026-12-20t20:18:39.250z"), 1797797919);
}

TEST(ToolsUtcTime, RefusesAnythingButAValidUtcTime) {
  // April 31 and February 29 of 2025 fail on the length of their month, and second 60 is refused,
  // so a leap second does not parse.
  for (const char* text :
       {"", "2026-12-20", "2026-12-20T20:18:39", "2026-12-20T20:18:39+01:00", "2026-13-01T00:00:00Z",
        "2026-04-31T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-20T24:00:00Z",
        "2026-12-20T20:60:00Z", "2026-12-20T20:18:60Z", "2026-12-20 20:18:39Z",
        "2026-12-20T20:18:39.Z", "2026-12-20T20:18:39ZZ", "+026-12-20T20:18:39Z"}) {
    EXPECT_FALSE(ParseUtcTime(text).has_value()) << text;
  }
}

}  // namespace
