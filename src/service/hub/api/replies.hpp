// Every reply the HTTP API sends: the JSON bodies of the results and errors,
// text replies and the protocol header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/core/results.hpp"

namespace tessarn::hub {

inline constexpr std::string_view HELPER_PROTOCOL_VERSION = "6";
inline constexpr std::string_view HELPER_PROTOCOL_HEADER = "x-tessarn-helper-protocol";

// One reply as the HTTP server sends it; the server adds only framing and Date.
struct Reply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of header `name` (compared without letter case), if set.
  const std::string* header(std::string_view name) const;
};

// Compact JSON, members in fixed order, absent optional members left out.
std::string to_json(const CoreStarted& value);
std::string to_json(const StopResult& value);
std::string to_json(const ApiError& value);
// Appends `text` as a JSON string with the reply escaping rules.
void append_json_string(std::string& out, std::string_view text);

Reply json_response(std::uint16_t status, const CoreStarted& body);
Reply json_response(std::uint16_t status, const StopResult& body);
Reply error_response(const ApiError& error);
Reply text_response(std::uint16_t status, std::string text);
Reply with_protocol_header(Reply reply);
Reply ping_text_response(const PingReply& reply);
// The logs reply: text plus "Cache-Control: no-store".
Reply logs_response(std::string text);

}  // namespace tessarn::hub
