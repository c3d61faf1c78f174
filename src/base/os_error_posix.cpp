#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace tessarn {

std::string os_error_text(std::uint32_t code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::uint32_t last_os_error_code() { return static_cast<std::uint32_t>(errno); }

}  // namespace tessarn
