// --retain-days: reports older than the given days are pruned from the
// database when the receiver starts and every hour while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cli/store/sql/sql_store.h"

namespace tessadon::cli {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// The time before which reports are older than `days` days.
std::int64_t RetentionCutoff(std::int64_t days);

class RetentionPruner {
 public:
  using WarningSink = std::function<void(const std::string&)>;
  RetentionPruner(ReportDb* db, std::int64_t days, WarningSink warn);
  ~RetentionPruner();
  RetentionPruner(const RetentionPruner&) = delete;
  RetentionPruner& operator=(const RetentionPruner&) = delete;

 private:
  void Run();

  ReportDb* db_;
  std::int64_t days_;
  WarningSink warn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tessadon::cli
