// Small pieces of HTTP's text rules that more than one layer reads by.
#pragma once

#include <string_view>

namespace tessarn {

// Without the spaces and tabs HTTP allows around a field value or a member
// of a comma-separated list.
constexpr std::string_view trim_optional_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace tessarn
