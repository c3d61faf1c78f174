// The API's results and every reply the HTTP API sends: JSON bodies, the
// error table, text replies and the protocol header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct ApiError {
  std::uint16_t status;
  std::string code;
  std::string message;
  std::optional<std::int32_t> os_error;  // written as details.osError

  ApiError(std::uint16_t status, std::string code, std::string message)
      : status(status), code(std::move(code)), message(std::move(message)) {}
  ApiError(std::uint16_t status, std::string code, std::string message, std::int32_t os_error)
      : status(status), code(std::move(code)), message(std::move(message)), os_error(os_error) {}

  // The error table.
  static ApiError not_found();
  static ApiError method_not_allowed();
  static ApiError invalid_ping_query();
  static ApiError invalid_json_body();
  static ApiError unhandled_rejection();
  static ApiError start_task_failed(std::string_view failure);
  static ApiError stop_task_failed(std::string_view failure);
  static ApiError invalid_core_address();
  static ApiError invalid_session_id();
  static ApiError core_stop_failed(std::string message);
  static ApiError core_verification_failed(std::string message);
  // An OS code of 2^31 or more is kept as its signed 32-bit value.
  static ApiError process_launch_failed(std::string message, std::optional<std::uint32_t> os_code);
  static ApiError confinement_failed(std::string_view failure);
  static ApiError core_sha256_mismatch();
  // Refusals of callers that are not local programs, ahead of every route.
  static ApiError host_not_allowed();
  static ApiError origin_not_allowed();
};

struct CoreStarted {
  std::string session_id;
  std::uint32_t pid = 0;
};

struct StopResult {
  std::string session_id;
  bool stopped = false;
  std::optional<std::string> reason;
};

struct PingReply {
  enum class Kind { HelperPath, CheckFailure };
  Kind kind;
  std::string text;  // the helper path, or the failure text

  static PingReply helper_path(std::string path) { return {Kind::HelperPath, std::move(path)}; }
  static PingReply check_failure(std::string text) { return {Kind::CheckFailure, std::move(text)}; }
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
