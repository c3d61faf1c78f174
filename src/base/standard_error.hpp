// Writing to the process's standard error without the C runtime's streams.
#pragma once

#include <string_view>

namespace tessarn {

// Writes `text` whole, best effort: with no standard error, or a failed
// write, the rest is dropped silently. On Windows it goes through WriteFile
// on the handle, so a "\n" reaches the reader as "\n", not "\r\n".
void write_to_standard_error(std::string_view text);

}  // namespace tessarn
