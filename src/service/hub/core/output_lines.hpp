// The framing of the Core's standard error into the lines HelperLog keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarn::hub {

// The most bytes of one Core output line the helper keeps; the rest is dropped.
inline constexpr std::size_t CORE_OUTPUT_LINE_LIMIT = 64 * 1024;

// Splits the Core's standard error into lines for HelperLog. A line keeps at
// most CORE_OUTPUT_LINE_LIMIT bytes; the rest of it is still checked for UTF-8,
// then dropped. So whatever the Core writes, the helper holds no more than one
// limit's worth of a line and one read.
class OutputLines {
 public:
  // Takes the next bytes and pushes every line they complete. False once a
  // line was not valid UTF-8: nothing of it nor after it is pushed.
  bool take(std::string_view bytes);

  // The data has ended: a last line without a line feed still counts.
  void finish();

 private:
  bool end_line(bool terminated);
  void drop(std::string_view bytes);

  std::string line_;            // the kept bytes of the current line
  bool overlong_ = false;       // the line passed the limit; its later bytes are only checked
  bool dropped_valid_ = true;   // the bytes dropped from this line so far are valid UTF-8
  std::string unfinished_;      // the first bytes of a dropped character whose rest is to come
  std::string joined_;          // scratch space for `drop`, kept to spare an allocation per read
};

}  // namespace tessarn::hub
