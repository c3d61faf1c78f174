#include "service/hub/api/local_caller.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "base/text.hpp"

namespace tessarn::hub {
namespace {

// The names that reach the loopback interface and nothing else. No other
// spelling (127.1, 127.0.0.2, a trailing dot, sub.localhost) is taken:
// whether a resolver maps it to the loopback is not ours to know.
bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || ascii_iequals(host, "localhost");
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "host" or "host:port". A colon inside brackets belongs to an IPv6 literal.
std::pair<std::string_view, std::optional<std::string_view>> split_port(std::string_view authority) {
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {authority, std::nullopt};
  }
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// The port as its one decimal spelling: no sign, no leading zero.
bool names_port(std::string_view text, std::uint16_t port) {
  std::array<char, 8> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
  return text == std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

bool is_local_authority(std::string_view authority, std::uint16_t port) {
  const auto [host, port_text] = split_port(authority);
  if (!is_loopback_name(host)) return false;
  return !port_text || names_port(*port_text, port);
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return false;
  return std::ranges::all_of(text, [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool is_allowed_origin(std::string_view origin) {
  // An origin is one token of visible characters; a space or comma means
  // several Origin lines were joined, and a joined value names no origin.
  if (origin.empty() || !std::ranges::all_of(origin, [](char c) { return c > ' ' && c < 0x7f && c != ','; })) {
    return false;
  }
  const std::size_t colon = origin.find(':');
  if (colon == std::string_view::npos) return false;  // "null" and anything else that is no origin
  const std::string_view scheme = origin.substr(0, colon);
  if (!is_scheme(scheme)) return false;
  // WebSocket origins never come from a browser's page (a page's WebSocket
  // carries the page's own origin); a local program has no use for them.
  if (ascii_iequals(scheme, "ws") || ascii_iequals(scheme, "wss")) return false;
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return true;  // a desktop shell
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const auto [host, port_text] = split_port(rest);
  return is_loopback_name(host) && (!port_text || (is_digits(*port_text) && port_text->size() <= 5));
}

}  // namespace

std::optional<ApiError> check_local_caller(const std::optional<std::string>& host,
                                           const std::optional<std::string>& origin, std::uint16_t port) {
  if (host && !is_local_authority(*host, port)) return ApiError::host_not_allowed();
  if (origin && !is_allowed_origin(*origin)) return ApiError::origin_not_allowed();
  return std::nullopt;
}

}  // namespace tessarn::hub
