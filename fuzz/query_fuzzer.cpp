// The ping query: the form-urlencoded decoder and the query rule on top.
//
// The pairs are valid UTF-8, one per non-empty piece; serialized again by
// the form-urlencoded serializer they parse back to themselves; and the
// query is accepted exactly when it names coreSha256 once and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "service/hub/api/request_params.hpp"
#include "service/hub/api/urlencoded.hpp"

namespace {

using namespace tessarn::hub;

void check(bool condition) {
  if (!condition) std::abort();
}

void append_serialized(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet == ' ') {
      out += '+';
    } else if ((octet >= 'a' && octet <= 'z') || (octet >= 'A' && octet <= 'Z') || (octet >= '0' && octet <= '9') ||
               octet == '*' || octet == '-' || octet == '.' || octet == '_') {
      out += c;
    } else {
      out += '%';
      out += HEX[octet >> 4];
      out += HEX[octet & 0x0f];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const std::vector<FormPair> pairs = parse_urlencoded(query);

  std::size_t pieces = 0;
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    if (amp > start) ++pieces;
    start = amp + 1;
  }
  check(pairs.size() == pieces);

  std::string serialized;
  for (const auto& [name, value] : pairs) {
    check(tessarn::is_valid_utf8(name) && tessarn::is_valid_utf8(value));
    if (!serialized.empty()) serialized += '&';
    append_serialized(serialized, name);
    serialized += '=';
    append_serialized(serialized, value);
  }
  check(parse_urlencoded(serialized) == pairs);

  const auto ping = parse_ping_query(query);
  const bool one_digest = pairs.size() == 1 && pairs[0].first == "coreSha256";
  check(ping.has_value() == one_digest);
  if (ping) check(ping->core_sha256 == pairs[0].second);
  return 0;
}
