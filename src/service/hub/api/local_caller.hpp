// Who may call the API: programs on the local machine that address it as
// the local machine. A web page cannot be one of them, even through the
// user's own browser: browsers name the page's origin in Origin, and a page
// whose host name has been rebound to 127.0.0.1 still sends that name as Host.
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
// :authority), absent when it named none. It must be 127.0.0.1, localhost
// in any letter case, or [::1], with no port or with `port`: "hostNotAllowed"
// otherwise.
//
// `origin` is the Origin header, absent when there was none, as with every
// native client. When present it must be an http or https origin on one of
// those loopback names (any port), or the origin of a desktop shell, whose
// scheme is none of http, https, ws and wss (app:, file:, tauri:):
// "originNotAllowed" otherwise, "null" included. Repeated Origin lines
// reach here joined by ", " and are refused as no single origin.
std::optional<ApiError> check_local_caller(const std::optional<std::string>& host,
                                           const std::optional<std::string>& origin,
                                           std::uint16_t port = HELPER_LISTEN_PORT);

}  // namespace tessarn::hub
