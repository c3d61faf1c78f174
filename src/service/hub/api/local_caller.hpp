// Who may call the API: programs on the local machine that address it as
// the local machine. A web page cannot be one of them, even through the
// user's own browser: browsers name the page's origin in Origin, or, on the
// requests they send without one (an <img>, a <script>, a navigation), say
// in Sec-Fetch-Site that another site asked; and a page whose host name has
// been rebound to 127.0.0.1 still sends that name as Host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/hub/core/results.hpp"

namespace tessarn::hub {

// The API's only address is 127.0.0.1 on this port.
inline constexpr std::uint16_t HELPER_LISTEN_PORT = 47990;

// The refusal for a request that a local program would not send, or nothing
// when it may go on to the routes. Checked ahead of every route.
//
// `host` is the authority the client addressed (Host, or HTTP/2's
// :authority), absent when it named none. It must be 127.0.0.1, [::1],
// localhost or a name under .localhost (letters, digits and hyphens in
// non-empty labels, any letter case), with no port or with `port`:
// "hostNotAllowed" otherwise.
//
// `origin` is the Origin header, absent when there was none, as with every
// native client. When present it decides alone, and must be an http or https
// origin on one of those loopback names with a port of 1 to 65535 or none,
// or the origin of a desktop shell (app:, file:, tauri: and other schemes of
// an application's own): "originNotAllowed" otherwise. Refused with it are
// ws and wss, "null", the schemes of browser extensions and of the browser's
// own pages, the pseudo-origins (blob:, data:, javascript:, ...) and anything
// malformed. Repeated Origin lines reach here joined by ", " and are refused
// as no single origin.
//
// `sec_fetch_site` is the Sec-Fetch-Site header, joined by ", " when
// repeated. Without an Origin, a member "cross-site" or "same-site" (any
// letter case, spaces around ignored) is refused with "originNotAllowed".
std::optional<ApiError> check_local_caller(const std::optional<std::string>& host,
                                           const std::optional<std::string>& origin,
                                           const std::optional<std::string>& sec_fetch_site,
                                           std::uint16_t port = HELPER_LISTEN_PORT);

}  // namespace tessarn::hub
