/*
 * Builds each entry of the error table from an HTTP status, a machine-readable code and a message.
 * Several entries share the codes "invalidRequest" or "internalError" and differ only in status
 * and text. Start, stop and confinement failures put the caller's failure text after a fixed
 * prefix. Stop, verification and launch failures take their whole message from the caller.
 */
#include "service/hub/core/results.hpp"

namespace tessarn::hub {

ApiError ApiError::not_found() { return {404, "notFound", "Helper endpoint not found"}; }
ApiError ApiError::method_not_allowed() {
  return {405, "invalidRequest", "Helper endpoint does not accept this method"};
}
ApiError ApiError::invalid_ping_query() { return {400, "invalidRequest", "invalid ping query"}; }
ApiError ApiError::invalid_json_body() { return {400, "invalidRequest", "invalid JSON request body"}; }
ApiError ApiError::unhandled_rejection() {
  return {500, "internalError", "unhandled Helper request rejection"};
}
ApiError ApiError::start_task_failed(std::string_view failure) {
  return {500, "internalError", "Core start task failed: " + std::string(failure)};
}
ApiError ApiError::stop_task_failed(std::string_view failure) {
  return {500, "internalError", "Core stop task failed: " + std::string(failure)};
}
ApiError ApiError::invalid_core_address() { return {400, "invalidRequest", "invalid Core address"}; }
ApiError ApiError::invalid_session_id() { return {400, "invalidRequest", "invalid Core session ID"}; }
ApiError ApiError::core_stop_failed(std::string message) { return {500, "coreStopFailed", std::move(message)}; }
ApiError ApiError::core_verification_failed(std::string message) {
  return {409, "coreVerificationFailed", std::move(message)};
}
// The OS code arrives unsigned. 0x80070005 (2147942405) is stored as -2147024891, while a code
// below 2^31, such as 5, keeps its value.
ApiError ApiError::process_launch_failed(std::string message, std::optional<std::uint32_t> os_code) {
  // Without a code, the three-argument constructor leaves os_error empty, so no osError detail is
  // written.
  if (!os_code) return {500, "processLaunchFailed", std::move(message)};
  // HRESULTs such as 0x80070005 travel as the signed 32-bit value clients know them by.
  return {500, "processLaunchFailed", std::move(message), static_cast<std::int32_t>(*os_code)};
}
ApiError ApiError::confinement_failed(std::string_view failure) {
  return {500, "internalError", "Core confinement failed: " + std::string(failure)};
}
ApiError ApiError::core_sha256_mismatch() { return {409, "coreSha256Mismatch", "Core SHA256 mismatch"}; }
ApiError ApiError::host_not_allowed() {
  return {403, "hostNotAllowed", "Helper answers only requests addressed to the local machine"};
}
ApiError ApiError::origin_not_allowed() {
  return {403, "originNotAllowed", "Helper does not answer requests from web pages"};
}

}  // namespace tessarn::hub
