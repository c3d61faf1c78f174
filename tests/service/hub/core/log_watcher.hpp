// Reads back what the tests pushed to the process-wide HelperLog.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "service/hub/core/helper_log.hpp"

namespace tessarn::hub::fakes {

// The lines pushed to the process-wide HelperLog since the watcher was made.
class LogWatcher {
 public:
  LogWatcher() {
    static int counter = 0;
    mark_ = "-- log mark " + std::to_string(++counter) + " --";
    push_line(mark_);
  }
  std::vector<std::string> lines() const {
    const std::string text = snapshot_text();
    const auto at = text.rfind(mark_);
    if (at == std::string::npos) return {"(mark lost)"};
    std::vector<std::string> result;
    std::size_t begin = at + mark_.size();
    // Each later line follows a line feed; the last one may be empty.
    while (begin < text.size()) {
      const std::size_t start = begin + 1;
      const std::size_t end = std::min(text.find('\n', start), text.size());
      result.push_back(text.substr(start, end - start));
      begin = end;
    }
    return result;
  }

 private:
  std::string mark_;
};

}  // namespace tessarn::hub::fakes
