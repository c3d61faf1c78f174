// The inputs of the routes, read from the ping query and from the JSON
// bodies of start and stop. Only the shape is checked here; the values are
// judged by the Core operations.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/core/core.hpp"

namespace tessarn::hub {

// The query names `coreSha256` exactly once and nothing else; its value
// may be empty.
std::optional<PingQuery> parse_ping_query(std::string_view query);

// A missing Content-Type, or a media type whose essence is application/json
// with any parameters.
bool is_json_content_type(const std::optional<std::string>& content_type);

// One JSON text, whitespace around it allowed, holding either an object
// with exactly the members `names`, each once and each a string, in any
// order; or an array of exactly that many strings, in the order of `names`.
// The strings in the order of `names`.
std::optional<std::vector<std::string>> parse_string_members(std::string_view body,
                                                             std::span<const std::string_view> names);

std::optional<StartParams> parse_start_params(std::string_view body);
std::optional<StopParams> parse_stop_params(std::string_view body);

}  // namespace tessarn::hub
