// The report lines on their way to stdout. The reports are stored before
// their lines are printed, so a stdout nobody reads (a full pipe) must not
// hold back any answer: lines wait in a bounded queue that a thread of its
// own writes out, and past the bound they are dropped and counted.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessadon::cli {

class LineQueue {
 public:
  struct Options {
    int fd = STDOUT_FILENO;
    // Lines waiting beyond this many bytes are dropped; one line alone is
    // always taken.
    std::size_t max_bytes = 16u << 20;
    // How long the lines still waiting may take to go out on the way out.
    std::chrono::milliseconds drain{2000};
    // Told of the first line dropped, and then of the count at most every
    // `warn_every`; by default a line on stderr.
    std::function<void(const std::string&)> warn;
    std::chrono::seconds warn_every{10};
  };

  explicit LineQueue(Options options);
  // Writes what waits, for `drain` at most.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line` and its line end; false when it is dropped.
  bool Push(std::string line);
  std::uint64_t dropped() const;

 private:
  void Run();
  // Writes all of `data` unless the stop's deadline passes first, or the
  // descriptor fails; false then.
  bool Write(const std::string& data);
  void CountDropped(std::uint64_t count);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_warning_{};
  bool stopping_ = false;
  std::chrono::steady_clock::time_point give_up_{};
  std::thread writer_;
};

}  // namespace tessadon::cli
