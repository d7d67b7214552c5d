// Threads kept for the work an upload does beside its writer (hashing a
// chunk, syncing its data), so that a chunk starts no thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessadon::sim {

class SideWork {
 public:
  // Starts threads as work needs them, never more than `max_threads`.
  explicit SideWork(std::size_t max_threads);
  ~SideWork();
  SideWork(const SideWork&) = delete;
  SideWork& operator=(const SideWork&) = delete;

  // Runs `task` on a kept thread. Where no thread can be had, it runs on the
  // caller when its result is asked for.
  template <typename Task>
  auto Run(Task task) -> std::future<decltype(task())> {
    using Result = decltype(task());
    auto packaged = std::make_shared<std::packaged_task<Result()>>(std::move(task));
    std::future<Result> result = packaged->get_future();
    if (!Post([packaged] { (*packaged)(); }))
      return std::async(std::launch::deferred, [packaged, kept = std::move(result)]() mutable {
        (*packaged)();
        return kept.get();
      });
    return result;
  }

 private:
  bool Post(std::function<void()> job);
  void Serve();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tessadon::sim
