/*
 * Decodes application/x-www-form-urlencoded text into name-value pairs: parse_urlencoded cuts the
 * input into pieces and sends each name and value through decode_component, which turns "+" into a
 * space, percent-decodes, then replaces invalid UTF-8.
 */
#include "service/hub/api/urlencoded.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tessarn::hub {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hexadecimal digit, so the caller keeps that "%" literal.
  return -1;
}

// "+" becomes a space before the percent escapes are decoded, so "%2B" stays a plus sign.
std::string decode_component(std::string_view raw) {
  std::string spaced(raw);
  std::ranges::replace(spaced, '+', ' ');
  return utf8_replace_invalid(percent_decode(spaced));
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Two characters must follow the "%": in "a%4" the check fails and "%4" is copied unchanged.
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_value(input[i + 1]);
      const int low = hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2B" gives 2*16 + 11 = 43, the octet of "+".
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

std::vector<FormPair> parse_urlencoded(std::string_view input) {
  std::vector<FormPair> pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    // With no "&" left this piece is the last one; emptying `input` ends the loop.
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    // So "a=1&&b=2" yields just two pairs.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c", and "flag" gives an empty
    // value.
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

}  // namespace tessarn::hub
