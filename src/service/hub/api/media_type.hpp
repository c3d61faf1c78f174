// Media types (Content-Type values) parsed the way the WHATWG MIME Sniffing
// Standard's "parse a MIME type" does. A header value is read octet by
// octet, each octet standing for the code point of the same number.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarn::hub {

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  // Names in lower case, in order of appearance; the first of a repeated
  // name is kept. Values as written, quoted-string escapes removed.
  std::vector<std::pair<std::string, std::string>> parameters;

  // "type/subtype".
  std::string essence() const { return type + '/' + subtype; }
};

// Nothing when `value` is no valid media type.
std::optional<MediaType> parse_media_type(std::string_view value);

}  // namespace tessarn::hub
