// The progress line fits the terminal it is drawn on: never wider than one
// column less than the terminal, shedding parts as the terminal narrows.
#include "cli/core/progress_bar.h"

#include <gtest/gtest.h>

namespace tessadon::cli {
namespace {

TEST(ProgressLine, FitsEveryWidthAndKeepsWhatMattersMost) {
  ProgressState state;
  state.done = 3u << 20;
  state.total = 12u << 20;
  state.bytes_per_second = 1u << 20;
  for (int columns = 0; columns <= 200; ++columns) {
    const std::string line = ProgressLine(state, columns);
    EXPECT_LE(static_cast<int>(line.size()), std::max(0, columns - 1)) << columns << ": " << line;
    if (columns > 5) {
      EXPECT_EQ(line.substr(0, 4), " 25%") << columns << ": " << line;
    }
  }
  const std::string wide = ProgressLine(state, 120);
  EXPECT_NE(wide.find("3.0 MiB / 12.0 MiB"), std::string::npos) << wide;
  EXPECT_NE(wide.find("1.0 MiB/s"), std::string::npos) << wide;
  EXPECT_NE(wide.find("0:09 left"), std::string::npos) << wide;
  // As the terminal narrows the rate goes first, then the time left, then
  // the sizes; the bar shrinks to its least width before each goes.
  const std::string sixty = ProgressLine(state, 60);
  EXPECT_EQ(sixty, " 25% [==>        ] 3.0 MiB / 12.0 MiB  1.0 MiB/s  0:09 left");
  const std::string fifty = ProgressLine(state, 50);
  EXPECT_NE(fifty.find("0:09 left"), std::string::npos) << fifty;
  EXPECT_EQ(fifty.find("/s"), std::string::npos) << fifty;
  const std::string forty = ProgressLine(state, 40);
  EXPECT_NE(forty.find("/ 12.0 MiB"), std::string::npos) << forty;
  EXPECT_EQ(forty.find("left"), std::string::npos) << forty;
  EXPECT_EQ(ProgressLine(state, 30), " 25% [=====>                ]");
  EXPECT_EQ(ProgressLine(state, 10), " 25%");
}

TEST(ProgressLine, UnknownRateAndFinishedTransfer) {
  ProgressState state;
  state.total = 100;
  EXPECT_NE(ProgressLine(state, 80).find("-:-- left"), std::string::npos);
  state.done = 100;
  state.bytes_per_second = 50;
  const std::string done = ProgressLine(state, 80);
  EXPECT_EQ(done.substr(0, 6), "100% [") << done;
  EXPECT_NE(done.find("0:00 left"), std::string::npos) << done;
  ProgressState empty;  // a file of 0 bytes is complete at once
  EXPECT_EQ(ProgressLine(empty, 80).substr(0, 4), "100%");
}

}  // namespace
}  // namespace tessadon::cli
