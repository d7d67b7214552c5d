/*
 * Draws transfer progress on one stderr line that is overwritten in place. Update records the byte
 * count and redraws at most once per interval; Finish draws the last recorded count whatever the
 * interval and ends the line, and the destructor does so for an unfinished bar. Nothing is locked,
 * so one thread should make the calls.
 */
#include "cli/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tessadon::cli {

namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string DurationText(double seconds) {
  // Rounds to the nearest second: 89.6 becomes 90 and prints as "1:30". There is no hours part, so
  // an hour prints as "60:00".
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string ByteSizeText(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 gives "1.5 KiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// The last draw is set one interval in the past so that the first Update draws at once.
ProgressBar::ProgressBar(std::uint64_t total_bytes, bool enabled)
    : total_(total_bytes),
      enabled_(enabled),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - kRedrawInterval) {}

ProgressBar::~ProgressBar() {
  // A bar left mid-line (an error stops the transfer) still ends its line.
  if (enabled_ && !finished_ && last_done_ > 0) std::fputc('\n', stderr);
}

void ProgressBar::Update(std::uint64_t done_bytes) {
  last_done_ = done_bytes;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  Draw(done_bytes);
}

void ProgressBar::Finish() {
  if (!enabled_ || finished_) return;
  finished_ = true;
  Draw(last_done_);
  std::fputc('\n', stderr);
}

void ProgressBar::Draw(std::uint64_t done) {
  // An empty transfer counts as complete, which avoids dividing by zero; the cap stops the bar
  // from overflowing when more arrives than announced.
  const double fraction =
      total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<std::size_t>(filled), '=');
  // At half way this gives 12 '=', the arrow and 11 spaces; a full bar has no room for the arrow.
  if (filled < kBarWidth) bar += '>';
  bar.resize(kBarWidth, ' ');
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The average since construction, not the current speed: 30 of 120 MiB after 10 seconds is 3
  // MiB/s, leaving 90 MiB or "0:30".
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  const std::string left =
      rate > 0 && total_ >= done ? DurationText(static_cast<double>(total_ - done) / rate) : "-:--";
  // The carriage return goes back to the line's start, and the closing escape erases what a longer
  // previous text left behind.
  std::fprintf(stderr, "\r%3d%% [%s] %s / %s  %s/s  %s left\x1b[K",
               static_cast<int>(fraction * 100), bar.c_str(),
               ByteSizeText(static_cast<double>(done)).c_str(),
               ByteSizeText(static_cast<double>(total_)).c_str(), ByteSizeText(rate).c_str(),
               left.c_str());
  std::fflush(stderr);
}

}  // namespace tessadon::cli
