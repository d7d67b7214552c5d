// A one-line progress bar on stderr (bytes, rate, time left), drawn only
// when stderr is a terminal, fitted to the terminal's width and redrawn to
// the new width when the terminal is resized.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

namespace tessadon::cli {

struct ProgressState {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0;  // 0: not known yet
};

// The line for a terminal `columns` wide, at most columns - 1 long (a line
// that fills the last column wraps on many terminals). What does not fit
// goes, in this order: the rate, the time left, the sizes, the bar; the
// percentage stays as long as there is room for it.
std::string ProgressLine(const ProgressState& state, int columns);

class ProgressBar {
 public:
  // Draws nothing unless `enabled`; see StderrIsTerminal().
  ProgressBar(std::uint64_t total_bytes, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(std::uint64_t done_bytes);
  // Draws the final state and ends the line.
  void Finish();

 private:
  void Draw(std::uint64_t done_bytes);

  std::uint64_t total_;
  bool enabled_;
  bool finished_ = false;
  int columns_ = 80;
  std::uint64_t last_done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  struct sigaction previous_winch_ {};
};

bool StderrIsTerminal();

// The width of the terminal on `fd`, or 80 when it is not one or says 0.
int TerminalColumns(int fd);

// "12.3 MiB", "512 B".
std::string ByteSizeText(double bytes);

}  // namespace tessadon::cli
