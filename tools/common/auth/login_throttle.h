// The brake on guessing passwords.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tessadon::tools {

// Failed logins per peer address. After `free_failures` failures each
// further attempt must wait first: base_delay, doubling with every further
// failure, up to max_delay. An attempt made during the wait is refused
// without looking at the password. Once waits apply, attempts are let
// through one at a time: the one let through counts as failed until it is
// reported, so that many connections trying at once get no more than one
// guess per wait. A success clears the address.
struct ThrottlePolicy {
  int free_failures = 3;
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{std::chrono::minutes(5)};
  std::size_t max_addresses = 4096;  // the oldest entries make room
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginThrottle(ThrottlePolicy policy);

  // Zero when an attempt from `address` may be checked now (each such
  // answer is an attempt, to be reported with Failed or Succeeded);
  // otherwise how long it must still wait.
  // *first_of_wait (when given) is set for the first refusal of each wait,
  // so that a flood of refused attempts is logged once per wait.
  std::chrono::milliseconds WaitFor(const std::string& address, Clock::time_point now = Clock::now(),
                                    bool* first_of_wait = nullptr);
  void Failed(const std::string& address, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    int strikes = 0;  // failures since waits applied: how often the wait doubled
    int pending = 0;  // attempts let through during waits, counted, not yet reported
    int free_pending = 0;  // attempts let through before waits applied, not yet reported
    Clock::time_point last_failure;
    Clock::time_point refused_until;  // the end of the wait last refused in
  };
  // The address's entry, made (and room made for it) when there is none.
  Entry& EntryOf(const std::string& address);
  std::chrono::milliseconds DelayAfter(int strikes) const;

  ThrottlePolicy policy_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tessadon::tools
