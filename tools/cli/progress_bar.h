// A one-line progress bar on stderr (bytes, rate, time left), drawn only
// when stderr is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessadon::cli {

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
  std::uint64_t last_done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

bool StderrIsTerminal();

// "12.3 MiB", "512 B".
std::string ByteSizeText(double bytes);

}  // namespace tessadon::cli
