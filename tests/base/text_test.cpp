/*
 * Tests the text helpers: UTF-16 to UTF-8 conversion keeps paired surrogates and turns each
 * unpaired one into U+FFFD. The UTF-8 validator and replacer treat each maximal invalid subpart as
 * one U+FFFD, as the WHATWG decoder does.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tessarn {
namespace {

// A low surrogate followed by a high one is not a pair, so each is replaced; a high surrogate at
// the end has no partner and becomes one U+FFFD.
TEST(Utf16ToUtf8, ReplacesOnlyUnpairedSurrogates) {
  struct Case {
    std::u16string input;
    std::string expected;
  };
  const Case cases[] = {
      {u"install", "install"},
      {u"\u00e9\u2020", "\xc3\xa9\xe2\x80\xa0"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string{u'a', char16_t{0xD800}, u'b'}, "a\xef\xbf\xbd" "b"},
      {std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::u16string{char16_t{0xD83D}}, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.input), c.expected);
}

// Overlong C0 AF and surrogate ED A0 80 have no valid prefix, so every byte is replaced; E2 80 is
// a valid prefix cut short and counts as one.
TEST(Utf8, ValidityAndWhatwgReplacement) {
  struct Case {
    std::string input;
    bool valid;
    std::string replaced;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xef\xbf\xbf", true, "\xef\xbf\xbf"},                         // U+FFFF is valid
      {"\xfe\xff", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // never valid bytes
      {"\xc2", false, "\xef\xbf\xbd"},                                  // truncated
      {"\xc2x", false, "\xef\xbf\xbdx"},                                // bad continuation
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x80", false, "\xef\xbf\xbd"},  // one maximal subpart, one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
    EXPECT_EQ(utf8_replace_invalid(c.input), c.replaced) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace tessarn
