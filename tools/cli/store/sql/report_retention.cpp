#include "cli/store/sql/report_retention.h"

#include <chrono>
#include <ctime>

namespace tessadon::cli {

std::int64_t RetentionCutoff(std::int64_t days) {
  return static_cast<std::int64_t>(std::time(nullptr)) - days * kSecondsPerDay;
}

RetentionPruner::RetentionPruner(ReportDb* db, std::int64_t days, WarningSink warn)
    : db_(db), days_(days), warn_(std::move(warn)), thread_([this] { Run(); }) {}

RetentionPruner::~RetentionPruner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RetentionPruner::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    std::int64_t removed = 0;
    std::string error;
    if (!db_->Prune(RetentionCutoff(days_), &removed, &error)) {
      warn_("pruning old reports failed: " + error);
    }
    lock.lock();
    wake_.wait_for(lock, std::chrono::hours(1), [this] { return stop_; });
  }
}

}  // namespace tessadon::cli
