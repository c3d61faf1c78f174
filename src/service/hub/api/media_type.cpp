/*
 * Parses one Content-Type value in a single left-to-right pass over a shared cursor. Each helper
 * reads from `position` and leaves it on the octet where it stopped, so parse_media_type reads the
 * type, the solidus, the subtype, and then each ';'-separated parameter in turn. A malformed type
 * or subtype rejects the whole value. A malformed parameter is only dropped, and parsing carries
 * on at the next semicolon.
 */
#include "service/hub/api/media_type.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tessarn::hub {
namespace {

bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

// Tab, and every octet from space on except DEL.
bool is_quoted_string_char(char c) {
  const auto octet = static_cast<unsigned char>(c);
  return octet == '\t' || (octet >= 0x20 && octet != 0x7F);
}

std::string_view trim_trailing_whitespace(std::string_view text) {
  while (!text.empty() && is_http_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && is_http_whitespace(text.front())) text.remove_prefix(1);
  return trim_trailing_whitespace(text);
}

// Reads from `position` up to the first octet of `stops` (or the end).
std::string_view collect_until(std::string_view input, std::size_t& position, std::string_view stops) {
  const std::size_t start = position;
  // find_first_of gives npos when no stop octet follows; min clamps that to the end, so the cursor
  // never passes input.size().
  position = std::min(input.find_first_of(stops, start), input.size());
  return input.substr(start, position - start);
}

// An HTTP quoted string starting at the '"' at `position`, its value
// extracted: the escapes' backslashes dropped, an unterminated string running to the end.
std::string collect_quoted_string(std::string_view input, std::size_t& position) {
  std::string value;
  ++position;  // the opening quote
  while (true) {
    value += collect_until(input, position, "\"\\");
    if (position >= input.size()) break;
    const char quote_or_backslash = input[position++];
    if (quote_or_backslash == '\\') {
      // A backslash that is the last octet escapes nothing and stays in the value as written.
      if (position >= input.size()) {
        value += '\\';
        break;
      }
      value += input[position++];
    } else {
      break;
    }
  }
  return value;
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view value) {
  const std::string_view input = trim_whitespace(value);
  std::size_t position = 0;

  const std::string_view type = collect_until(input, position, "/");
  // A value with no solidus, such as "text", leaves position at the end and is refused here.
  if (!is_token(type) || position >= input.size()) return std::nullopt;
  ++position;  // the solidus
  // Only trailing whitespace is trimmed, so "text/ json" is refused while "text/json ;x=1" is not.
  const std::string_view subtype = trim_trailing_whitespace(collect_until(input, position, ";"));
  if (!is_token(subtype)) return std::nullopt;

  MediaType media_type{ascii_lower(type), ascii_lower(subtype), {}};
  while (position < input.size()) {
    ++position;  // the semicolon
    while (position < input.size() && is_http_whitespace(input[position])) ++position;
    const std::string name = ascii_lower(collect_until(input, position, ";="));
    // A name followed by ';' has no value and is skipped. A name running to the end of the input
    // ends parsing.
    if (position < input.size()) {
      if (input[position] == ';') continue;
      ++position;  // the equals sign
    }
    if (position >= input.size()) break;

    std::string parameter_value;
    if (input[position] == '"') {
      parameter_value = collect_quoted_string(input, position);
      // Anything between the closing quote and the next ';' is discarded: in a/b;x="1"2 the value
      // of x is 1.
      collect_until(input, position, ";");
    } else {
      parameter_value = trim_trailing_whitespace(collect_until(input, position, ";"));
      // "x=" or "x=  " trims to an empty value and gives no parameter; leading spaces, as in "x=
      // 1", stay in the value.
      if (parameter_value.empty()) continue;
    }
    // With "text/html;charset=a;Charset=b" both names lower to charset, so only a is kept. A name
    // that is no token, or a value holding a control octet or DEL, is dropped as well.
    const bool seen = std::ranges::any_of(media_type.parameters, [&](const auto& p) { return p.first == name; });
    if (is_token(name) && std::ranges::all_of(parameter_value, is_quoted_string_char) && !seen) {
      media_type.parameters.emplace_back(name, std::move(parameter_value));
    }
  }
  return media_type;
}

}  // namespace tessarn::hub
