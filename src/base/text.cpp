/*
 * Converts between UTF-8 and UTF-16 by way of code points. utf16_to_utf8 pairs surrogates itself.
 * The UTF-8 readers share one decoder that hands each code point to a callback, which appends
 * UTF-16, re-encodes as UTF-8, or discards it when only validity is asked.
 */
#include "base/text.hpp"

#include <cstdint>

namespace tessarn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    // Example: U+1F600 minus 0x10000 is 0xF600; the high unit is 0xD800 + 0x3D = 0xD83D and the
    // low unit is 0xDC00 + 0x200 = 0xDE00.
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// The WHATWG UTF-8 decoder: calls `emit` with each code point, U+FFFD for each
// maximal invalid subsequence. Returns false if any replacement was made.
template <class Emit>
bool decode_utf8(std::string_view bytes, Emit emit) {
  bool valid = true;
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // lower and upper bound the next continuation byte. They narrow only after E0, ED, F0 and F4,
  // which keeps out overlong forms, surrogates and code points above U+10FFFF. They return to
  // 80..BF after each accepted byte.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (byte <= 0x7F) {
        emit(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        cp = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        cp = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        cp = byte & 0x7;
      } else {
        // C0, C1, F5..FF and stray continuation bytes can never start a sequence, so each gets its
        // own U+FFFD.
        emit(kReplacement);
        valid = false;
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      cp = needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      emit(kReplacement);
      valid = false;
      // Example: for E2 28, E2 waits for two more bytes and 28 is out of range. One U+FFFD stands
      // for E2, and 28 is then read again as ASCII.
      --i;  // the byte starts over as the first of a new sequence
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (byte & 0x3F);
    if (++seen == needed) {
      emit(cp);
      cp = needed = seen = 0;
    }
  }
  // Input that ends mid-sequence gives a single U+FFFD for the whole unfinished tail.
  if (needed != 0) {
    emit(kReplacement);
    valid = false;
  }
  return valid;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  decode_utf8(text, [&](char32_t cp) { append_utf16(out, cp); });
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  return decode_utf8(bytes, [](char32_t) {});
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_utf8(bytes, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

}  // namespace tessarn
