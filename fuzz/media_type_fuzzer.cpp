// The media-type parser behind the Content-Type check of start and stop.
//
// What it accepts is well formed (lower-case token type and subtype,
// lower-case token parameter names each once, quoted-string values), and
// its serialization parses back to the same media type. The JSON check
// agrees with the parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/api/media_type.hpp"
#include "service/hub/api/request_params.hpp"

namespace {

using namespace tessarn::hub;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_lower_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_token_char(c) && !(c >= 'A' && c <= 'Z'); });
}

bool is_quoted_string_char(char c) {
  const auto octet = static_cast<unsigned char>(c);
  return octet == '\t' || (octet >= 0x20 && octet != 0x7F);
}

// "Serialize a MIME type": values that are not tokens go in quotes, with
// quotes and backslashes escaped.
std::string serialize(const MediaType& media_type) {
  std::string out = media_type.essence();
  for (const auto& [name, value] : media_type.parameters) {
    out += ';' + name + '=';
    if (!value.empty() && std::ranges::all_of(value, is_token_char)) {
      out += value;
      continue;
    }
    out += '"';
    for (const char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

bool same(const MediaType& a, const MediaType& b) {
  return a.type == b.type && a.subtype == b.subtype && a.parameters == b.parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::optional<MediaType> parsed = parse_media_type(value);
  check(is_json_content_type(value) == (parsed && parsed->essence() == "application/json"));
  if (!parsed) return 0;

  check(is_lower_token(parsed->type) && is_lower_token(parsed->subtype));
  for (std::size_t i = 0; i < parsed->parameters.size(); ++i) {
    const auto& [name, parameter] = parsed->parameters[i];
    check(is_lower_token(name));
    check(std::ranges::all_of(parameter, is_quoted_string_char));
    for (std::size_t j = 0; j < i; ++j) check(parsed->parameters[j].first != name);
  }

  const std::optional<MediaType> again = parse_media_type(serialize(*parsed));
  check(again && same(*again, *parsed));
  return 0;
}
