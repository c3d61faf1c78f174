// The in-memory ring of the last lines a client may see through `logs`.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

namespace tessarn::hub {

inline constexpr std::size_t HELPER_LOG_CAPACITY = 100;

class HelperLog {
 public:
  HelperLog() = default;
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;

  // The one process-wide ring, created on first use; it lives until the process ends.
  static HelperLog& instance();

  void push_line(std::string line);
  // All lines, oldest first, joined by single line feeds, none after the last.
  std::string snapshot_text() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::string, HELPER_LOG_CAPACITY> lines_;
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

inline void push_line(std::string line) { HelperLog::instance().push_line(std::move(line)); }
inline std::string snapshot_text() { return HelperLog::instance().snapshot_text(); }

}  // namespace tessarn::hub
