#include "service/hub/api/local_caller.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

#include "base/http_text.hpp"
#include "base/text.hpp"

namespace tessarn::hub {
namespace {

// The schemes whose origins are refused, each with why. Compared in any
// letter case; an entry that starts with "*" takes every scheme that ends
// with the rest. http and https are not here: their origins are judged by
// host. Every other scheme is taken as a desktop shell's (app:, file:,
// tauri:, vscode-webview:), whose pages the user installed with the shell.
constexpr std::array<std::string_view, 21> REFUSED_SCHEMES = {
    // A page's WebSocket carries the page's own http(s) origin, so these
    // never name a page; no local program has a use for them either.
    "ws",
    "wss",
    // Browser extensions: installed into the browser from a store in one
    // click and able to read our replies under their host permissions, they
    // are web content, not programs installed on the machine. The "*" entry
    // takes the vendors not named here, old and future ones alike.
    "chrome-extension",
    "moz-extension",
    "safari-web-extension",
    "ms-browser-extension",
    "*-extension",
    // The browser's own pages. Several of them show content from the web
    // (chrome-untrusted frames third-party content, chrome-search is the
    // search provider's new tab page, isolated-app holds installed web apps,
    // view-source and devtools render whatever they are pointed at), and
    // none has a reason to call a local helper.
    "chrome",
    "chrome-untrusted",
    "chrome-search",
    "edge",
    "brave",
    "opera",
    "devtools",
    "view-source",
    "isolated-app",
    // Pseudo-origins: content that a page made or opened (about:blank,
    // blob:, filesystem:, data:, javascript:) has that page's origin or an
    // opaque one, which browsers send as "null". A value naming one of these
    // schemes is no shell's origin, only page content under another name.
    "about",
    "blob",
    "filesystem",
    "data",
    "javascript",
};

bool is_refused_scheme(std::string_view scheme) {
  return std::ranges::any_of(REFUSED_SCHEMES, [&](std::string_view entry) {
    if (!entry.starts_with('*')) return ascii_iequals(scheme, entry);
    entry.remove_prefix(1);
    return scheme.size() > entry.size() && ascii_iequals(scheme.substr(scheme.size() - entry.size()), entry);
  });
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Labels of letters, digits and hyphens between single dots.
bool is_dotted_labels(std::string_view name) {
  bool label_empty = true;
  for (const char c : name) {
    if (c == '.') {
      if (label_empty) return false;
      label_empty = true;
    } else if (is_alnum(c) || c == '-') {
      label_empty = false;
    } else {
      return false;
    }
  }
  return !label_empty;
}

// The names that reach the loopback interface and nothing else. Names
// under .localhost are among them: RFC 6761 keeps the whole domain for the
// loopback and browsers resolve it there without asking DNS, so no rebinding
// can point one elsewhere, and local dev servers serve on app-name.localhost.
// No other spelling (127.1, 127.0.0.2, a trailing dot) is taken: whether a
// resolver maps it to the loopback is not ours to know.
bool is_loopback_name(std::string_view host) {
  if (host == "127.0.0.1" || host == "[::1]" || ascii_iequals(host, "localhost")) return true;
  constexpr std::string_view LOCALHOST_DOMAIN = ".localhost";
  if (host.size() <= LOCALHOST_DOMAIN.size()) return false;
  const std::size_t sub_end = host.size() - LOCALHOST_DOMAIN.size();
  return ascii_iequals(host.substr(sub_end), LOCALHOST_DOMAIN) && is_dotted_labels(host.substr(0, sub_end));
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

// A port that a page could be served on: decimal digits only (from_chars
// alone would take a sign on some libraries), 1 to 65535.
bool is_usable_port(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size() && value >= 1 && value <= 65535;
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
  return std::ranges::all_of(text, [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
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
  if (!is_scheme(scheme) || is_refused_scheme(scheme)) return false;
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return true;  // a desktop shell
  // A web origin is scheme://host[:port] and nothing more: a path, a query
  // or userinfo leave no loopback name in the host part.
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const auto [host, port_text] = split_port(rest);
  return is_loopback_name(host) && (!port_text || is_usable_port(*port_text));
}

// Whether the browser says a page of another site made the request.
// "same-site" counts too: the page is still of another origin (another port
// on the loopback, a sibling name), and only "same-origin" would be ours.
bool names_another_site(std::string_view sec_fetch_site) {
  // Repeated lines arrive joined, and no browser repeats this one: any
  // member that says so is taken at its word, wherever it stands.
  while (true) {
    const std::size_t comma = sec_fetch_site.find(',');
    const std::string_view member = trim_optional_whitespace(sec_fetch_site.substr(0, comma));
    if (ascii_iequals(member, "cross-site") || ascii_iequals(member, "same-site")) return true;
    if (comma == std::string_view::npos) return false;
    sec_fetch_site.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<ApiError> check_local_caller(const std::optional<std::string>& host,
                                           const std::optional<std::string>& origin,
                                           const std::optional<std::string>& sec_fetch_site, std::uint16_t port) {
  if (host && !is_local_authority(*host, port)) return ApiError::host_not_allowed();
  // With an Origin, the Origin decides: a desktop shell's web view sends its
  // own origin with "cross-site", since the helper is another site to it.
  if (origin) {
    if (!is_allowed_origin(*origin)) return ApiError::origin_not_allowed();
    return std::nullopt;
  }
  // Without one, the request may still come from a page: <img src>,
  // <script src> and navigations send GETs without Origin, and a /ping so
  // sent would both write to the log and tell the page the helper is here.
  if (sec_fetch_site && names_another_site(*sec_fetch_site)) return ApiError::origin_not_allowed();
  return std::nullopt;
}

}  // namespace tessarn::hub
