/*
 * Passes lines from the threads that call Push to one writer thread through a queue bounded in
 * bytes. Run takes a line out under the mutex and writes it with the mutex released, so a slow
 * reader never blocks Push. The mutex guards the queue, its byte count, the drop count and the
 * stop state. The destructor sets a deadline, wakes the writer, joins it and counts what is still
 * queued.
 */
#include "cli/receiver/line_queue.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "cli/core/output.h"

namespace tessadon::cli {

LineQueue::LineQueue(Options options) : options_(std::move(options)) {
  if (!options_.warn) {
    options_.warn = [](const std::string& warning) {
      WriteErrorLine("tessadon: " + warning + '\n');
    };
  }
  // Started last, when the state that Run uses is ready.
  writer_ = std::thread([this] { Run(); });
}

LineQueue::~LineQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    give_up_ = std::chrono::steady_clock::now() + options_.drain;
  }
  ready_.notify_all();
  writer_.join();
  std::uint64_t left = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left = lines_.size();
    dropped_ += left;
  }
  if (left > 0) {
    options_.warn(std::to_string(left) + " report lines were not written to stdout in time; " +
                  "the reports are stored");
  }
}

bool LineQueue::Push(std::string line) {
  line.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count includes line ends. With 100 bytes allowed and 90 waiting, a line of 10 fits and
    // one of 11 is dropped.
    if (lines_.empty() || bytes_ + line.size() <= options_.max_bytes) {
      bytes_ += line.size();
      lines_.push_back(std::move(line));
      ready_.notify_one();
      return true;
    }
  }
  // Called after the lock is released, because it takes the same mutex, which is not recursive.
  CountDropped(1);
  return false;
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void LineQueue::CountDropped(std::uint64_t count) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = dropped_ == 0;
    dropped_ += count;
    total = dropped_;
    // The first drop warns at once. With the default of 10 seconds, drops 3 seconds later are only
    // counted, and one after 12 seconds reports the total.
    if (!first && now - last_warning_ < options_.warn_every) return;
    last_warning_ = now;
  }
  if (first) {
    // Called without the lock, so a slow warning holds up neither the writer nor other callers;
    // the function may thus run on several threads at once.
    options_.warn("stdout is not read fast enough: report lines are dropped (the reports are "
                  "stored)");
  } else {
    options_.warn(std::to_string(total) + " report lines dropped from stdout so far");
  }
}

void LineQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    // The wait ends with an empty queue only when stopping, so lines already queued still go out
    // first.
    if (lines_.empty()) return;
    if (stopping_ && std::chrono::steady_clock::now() >= give_up_) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    lock.unlock();
    // A closed or failing stdout loses the line; the report is stored.
    Write(line);
    lock.lock();
  }
}

bool LineQueue::Write(const std::string& data) {
  std::size_t written = 0;
  while (written < data.size()) {
    // The stop state is read again on each round, since the destructor may set it in the middle of
    // a line.
    bool stopping = false;
    std::chrono::steady_clock::time_point give_up;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
      give_up = give_up_;
    }
    if (stopping && std::chrono::steady_clock::now() >= give_up) return false;
    // Waits in steps, to see the stop; a pipe that polls writable takes
    // PIPE_BUF bytes without blocking.
    pollfd p{options_.fd, POLLOUT, 0};
    // The 100 ms limit also bounds how far a blocked reader can delay noticing the deadline.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    // With a PIPE_BUF of 4096, a line of 10000 bytes goes out as 4096, 4096 and 1808.
    const std::size_t step = std::min<std::size_t>(data.size() - written, PIPE_BUF);
    const ssize_t n = ::write(options_.fd, data.data() + written, step);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tessadon::cli
