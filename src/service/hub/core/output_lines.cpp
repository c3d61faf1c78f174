#include "service/hub/core/output_lines.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/text.hpp"
#include "service/hub/core/helper_log.hpp"

namespace tessarn::hub {

namespace {

// The number of bytes at the end of `bytes` that begin a character without
// completing it: 0 to 3.
std::size_t unfinished_character_size(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// How much of a line is kept: the limit, less a character that would not fit whole.
std::size_t kept_size(std::string_view line) {
  const std::string_view head = line.substr(0, CORE_OUTPUT_LINE_LIMIT);
  return head.size() - unfinished_character_size(head);
}

}  // namespace

bool OutputLines::take(std::string_view bytes) {
  for (;;) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (overlong_) {
      drop(piece);
    } else {
      // Room for the limit and a carriage return that may come before the line feed.
      const std::size_t room = CORE_OUTPUT_LINE_LIMIT + 1 - line_.size();
      line_.append(piece.substr(0, room));
      if (piece.size() > room) {
        overlong_ = true;
        const std::size_t kept = kept_size(line_);
        drop(std::string_view(line_).substr(kept));
        line_.resize(kept);
        drop(piece.substr(room));
      }
    }
    if (lf == std::string_view::npos) return true;
    if (!end_line(true)) return false;
    bytes.remove_prefix(lf + 1);
  }
}

void OutputLines::finish() {
  if (!line_.empty()) ignore_result(end_line(false), "nothing follows the last line either way");
}

bool OutputLines::end_line(bool terminated) {
  std::string_view line = line_;
  bool valid = is_valid_utf8(line);
  if (overlong_) {
    // The kept part ends where a character begins, so the line is valid
    // exactly when both parts are.
    valid = valid && dropped_valid_ && unfinished_.empty();
  } else {
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    line = line.substr(0, kept_size(line));
  }
  if (valid) push_line(std::string(line));
  line_.clear();
  overlong_ = false;
  dropped_valid_ = true;
  unfinished_.clear();
  return valid;
}

// Checks bytes past the limit; a character may straddle two reads, so its
// first bytes wait for the rest.
void OutputLines::drop(std::string_view bytes) {
  if (!dropped_valid_) return;
  joined_.assign(unfinished_).append(bytes);
  const std::size_t open = unfinished_character_size(joined_);
  dropped_valid_ = is_valid_utf8(std::string_view(joined_).substr(0, joined_.size() - open));
  unfinished_.assign(joined_, joined_.size() - open);
}

}  // namespace tessarn::hub
