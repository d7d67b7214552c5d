#include "sim/state/side_work.h"

#include <system_error>

namespace tessadon::sim {

SideWork::SideWork(std::size_t max_threads) : max_threads_(max_threads) {}

SideWork::~SideWork() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool SideWork::Post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A job waits for a thread only when every thread that may start is busy.
  if (idle_ <= jobs_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Serve(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;
    }
  }
  if (threads_.empty()) return false;
  jobs_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void SideWork::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace tessadon::sim
