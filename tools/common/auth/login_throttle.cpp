#include "common/auth/login_throttle.h"

#include <algorithm>

namespace tessadon::tools {

LoginThrottle::LoginThrottle(ThrottlePolicy policy) : policy_(policy) {
  policy_.free_failures = std::max(policy_.free_failures, 0);
  policy_.base_delay = std::max(policy_.base_delay, std::chrono::milliseconds(0));
  policy_.max_delay = std::max(policy_.max_delay, policy_.base_delay);
  policy_.max_addresses = std::max<std::size_t>(policy_.max_addresses, 1);
}

LoginThrottle::Entry& LoginThrottle::EntryOf(const std::string& address) {
  auto it = entries_.find(address);
  if (it != entries_.end()) return it->second;
  if (entries_.size() >= policy_.max_addresses) {
    // The address that failed longest ago makes room.
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) {
                                      return a.second.last_failure < b.second.last_failure;
                                    }));
  }
  return entries_.emplace(address, Entry{}).first->second;
}

std::chrono::milliseconds LoginThrottle::DelayAfter(int strikes) const {
  std::chrono::milliseconds delay = policy_.base_delay;
  for (int i = 0; i < strikes && delay < policy_.max_delay; ++i) delay *= 2;
  return std::min(delay, policy_.max_delay);
}

std::chrono::milliseconds LoginThrottle::WaitFor(const std::string& address,
                                                 Clock::time_point now, bool* first_of_wait) {
  if (first_of_wait != nullptr) *first_of_wait = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (policy_.base_delay.count() == 0) return std::chrono::milliseconds(0);
  Entry& e = EntryOf(address);
  // Within the free failures attempts run side by side: the clients of one
  // host may well log in together. Their failures are one step of the wait.
  if (e.failures < policy_.free_failures) {
    ++e.free_pending;
    return std::chrono::milliseconds(0);
  }
  const auto until = e.last_failure + DelayAfter(e.strikes);
  // Rounded up: a wait of 0.3 ms is still a wait.
  if (until > now) {
    if (first_of_wait != nullptr && e.refused_until != until) *first_of_wait = true;
    e.refused_until = until;
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
  }
  // Let through as a failure until it is reported otherwise, so that the
  // attempts made at the same moment wait for its answer.
  ++e.strikes;
  ++e.pending;
  e.last_failure = now;
  return std::chrono::milliseconds(0);
}

void LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& e = EntryOf(address);
  if (e.pending > 0) {
    --e.pending;  // counted when it was let through
  } else if (e.free_pending > 0) {
    --e.free_pending;
  } else if (e.failures >= policy_.free_failures) {
    ++e.strikes;
  }
  ++e.failures;
  // The wait runs from the answer: checking the password takes time too.
  e.last_failure = std::max(e.last_failure, now);
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(address);
}

}  // namespace tessadon::tools
