// UTF-8 and UTF-16 conversions shared by both builds.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tessarn {

// ASCII case only: header names, media types and host names compare this way,
// whatever the locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, nothing else changes.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

#ifdef _WIN32
inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}
inline std::string from_wide(std::wstring_view wide) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}
#endif

}  // namespace tessarn

namespace tessarn {

// Decodes `bytes` as UTF-8 the way the WHATWG Encoding Standard does ("UTF-8
// decode without BOM"): each maximal invalid subsequence becomes one U+FFFD.
// Returns the result re-encoded as UTF-8.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace tessarn
