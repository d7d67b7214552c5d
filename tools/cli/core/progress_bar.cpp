/*
 * Draws the progress of a transfer as one stderr line that overwrites itself. Update takes the
 * running total of bytes, not an increment, and redraws at most every 100 ms unless the terminal
 * was resized; Finish draws the last total and ends the line. ProgressLine works from the state
 * and width alone, without touching the terminal. An enabled bar holds the SIGWINCH handler for
 * its lifetime: the handler sets a flag, and the next Draw acts on it.
 */
#include "cli/core/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tessadon::cli {

namespace {

constexpr int kMinBar = 10;
constexpr int kMaxBar = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Set by SIGWINCH; the next draw measures the terminal again.
volatile std::sig_atomic_t g_resized = 0;

// Does no more than set the flag, since stdio must not be called from a signal handler.
void OnResize(int) { g_resized = 1; }

std::string DurationText(double seconds) {
  // Adding 0.5 rounds to the nearest second, so 89.6 gives "1:30". Minutes are not split into
  // hours: 3700 seconds read "61:40".
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int TerminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

std::string ByteSizeText(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The bound of 4 is the index of the last unit, so larger values stay in TiB. 1536 bytes become
  // "1.5 KiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string ProgressLine(const ProgressState& state, int columns) {
  const int room = std::max(0, columns - 1);
  // An empty transfer counts as complete, which also avoids dividing by zero, and a total that is
  // overrun stays at 100%.
  const double fraction =
      state.total == 0 ? 1.0
                       : std::min(1.0, static_cast<double>(state.done) /
                                           static_cast<double>(state.total));
  // Truncated, not rounded: 999 of 1000 bytes read 99%. The padding to three digits keeps the bar
  // from shifting as the number grows.
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  const std::string sizes = " " + ByteSizeText(static_cast<double>(state.done)) + " / " +
                            ByteSizeText(static_cast<double>(state.total));
  // The test of total against done guards the unsigned subtraction, which would wrap to a huge
  // time.
  const std::string left =
      "  " + (state.bytes_per_second > 0 && state.total >= state.done
                  ? DurationText(static_cast<double>(state.total - state.done) /
                                 state.bytes_per_second)
                  : std::string("-:--")) +
      " left";
  const std::string rate = "  " + ByteSizeText(state.bytes_per_second) + "/s";
  const std::string head = percent;
  // Tries the longest tail first and takes the first that leaves 10 columns for the bar. At 40
  // columns, with 1.0 of 4.0 MiB done at 1.0 MiB/s, the full tail leaves -8, the one without the
  // rate 3, and the sizes alone 14, so the last of these is drawn.
  for (const std::string& tail : {sizes + rate + left, sizes + left, sizes, std::string()}) {
    const int bar_room = room - static_cast<int>(head.size() + 3 + tail.size());
    if (bar_room < kMinBar) continue;
    const int width = std::min(bar_room, kMaxBar);
    const int filled = static_cast<int>(fraction * width);
    std::string bar(static_cast<std::size_t>(filled), '=');
    // The arrow takes the first unfilled column and goes away when the bar is full. Half of a
    // 30-column bar is 15 '=', the arrow and 14 spaces.
    if (filled < width) bar += '>';
    bar.resize(static_cast<std::size_t>(width), ' ');
    return head + " [" + bar + "]" + tail;
  }
  for (const std::string& tail : {sizes, std::string()}) {
    if (static_cast<int>(head.size() + tail.size()) <= room) return head + tail;
  }
  // Keeps the right end, where the digits are: with room for two characters " 45%" becomes "5%".
  return head.substr(head.size() - std::min<std::size_t>(head.size(), room));
}

// Setting the last draw one interval back lets the first Update draw at once. It is computed from
// start_, which must therefore stay declared before last_draw_.
ProgressBar::ProgressBar(std::uint64_t total_bytes, bool enabled)
    : total_(total_bytes),
      enabled_(enabled),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - kRedrawInterval) {
  if (!enabled_) return;
  columns_ = TerminalColumns(STDERR_FILENO);
  struct sigaction on_resize {};
  on_resize.sa_handler = &OnResize;
  sigemptyset(&on_resize.sa_mask);
  // Without SA_RESTART a resize could make a blocking read or write elsewhere in the process fail
  // with EINTR.
  on_resize.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &on_resize, &previous_winch_);
}

ProgressBar::~ProgressBar() {
  if (!enabled_) return;
  // A bar left mid-line (an error stops the transfer) still ends its line.
  if (!finished_ && last_done_ > 0) std::fputc('\n', stderr);
  // Restores the handler found at construction, so bars whose lifetimes overlap must be destroyed
  // in reverse order.
  sigaction(SIGWINCH, &previous_winch_, nullptr);
}

void ProgressBar::Update(std::uint64_t done_bytes) {
  // Recorded even when the redraw is skipped, so that Finish shows the latest total.
  last_done_ = done_bytes;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedrawInterval && g_resized == 0) return;
  last_draw_ = now;
  Draw(done_bytes);
}

void ProgressBar::Finish() {
  if (!enabled_ || finished_) return;
  // Makes a second Finish do nothing and keeps the destructor from adding another newline.
  finished_ = true;
  Draw(last_done_);
  std::fputc('\n', stderr);
}

void ProgressBar::Draw(std::uint64_t done) {
  if (g_resized != 0) {
    // Cleared before measuring: a resize that arrives in between sets the flag again and the next
    // draw sees it.
    g_resized = 0;
    columns_ = TerminalColumns(STDERR_FILENO);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  ProgressState state;
  state.done = done;
  state.total = total_;
  // The average since the bar was made, not the current speed: 30 MiB after 10 seconds is 3 MiB/s,
  // even if the transfer has just stalled.
  state.bytes_per_second = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // Back to the start of the line, the new text, the rest of the old one cleared.
  std::fprintf(stderr, "\r%s\x1b[K", ProgressLine(state, columns_).c_str());
  std::fflush(stderr);
}

}  // namespace tessadon::cli
