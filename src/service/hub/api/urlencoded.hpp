// The application/x-www-form-urlencoded parser of the WHATWG URL Standard,
// used for the ping query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarn::hub {

// Name and value, both valid UTF-8.
using FormPair = std::pair<std::string, std::string>;

// Octets as they are, "%XX" with two hexadecimal digits as the octet it
// names; a "%" without two digits after it stays a literal "%".
std::string percent_decode(std::string_view input);

// The pairs of `input` in order: pieces split at "&", empty pieces skipped,
// each split at its first "=", "+" read as a space, percent escapes decoded,
// then invalid UTF-8 replaced by U+FFFD. Never fails.
std::vector<FormPair> parse_urlencoded(std::string_view input);

}  // namespace tessarn::hub
