// The results of the API's operations and its error table: what the Core
// operations and the routes decide, before anything is written on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessarn::hub {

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

}  // namespace tessarn::hub
