#include "service/hub/core/helper_log.hpp"

namespace tessarn::hub {

HelperLog& HelperLog::instance() {
  // Never destroyed: detached output readers may still push lines while the
  // process runs its exit handlers.
  static HelperLog* const log = new HelperLog;
  return *log;
}

void HelperLog::push_line(std::string line) {
  // The slot's old line is swapped out into `line`, so its storage is freed
  // after the lock is released, when the parameter dies.
  const std::lock_guard lock(mutex_);
  if (count_ == HELPER_LOG_CAPACITY) {
    lines_[oldest_].swap(line);
    oldest_ = (oldest_ + 1) % HELPER_LOG_CAPACITY;
  } else {
    lines_[(oldest_ + count_) % HELPER_LOG_CAPACITY].swap(line);
    ++count_;
  }
}

std::string HelperLog::snapshot_text() const {
  const std::lock_guard lock(mutex_);
  std::size_t size = count_ == 0 ? 0 : count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) size += lines_[(oldest_ + i) % HELPER_LOG_CAPACITY].size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) text += '\n';
    text += lines_[(oldest_ + i) % HELPER_LOG_CAPACITY];
  }
  return text;
}

}  // namespace tessarn::hub
