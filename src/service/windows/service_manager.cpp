/*
 * Converts between the manager's raw values and this layer's checked types: state numbers to
 * ServiceState and to the names messages use, failed calls to their OS code, recovery durations to
 * the record's 32-bit fields, and texts to NUL-free ServiceText.
 */
#include "service/windows/service_manager.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tessarn::service {
namespace {

// Clamps instead of wrapping: a negative count gives 0, and a count above 4294967295 gives
// 4294967295; the 24 h reset period gives 86400.
template <class Duration>
std::uint32_t field_value(Duration duration) {
  constexpr auto largest = static_cast<typename Duration::rep>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::clamp<typename Duration::rep>(duration.count(), 0, largest));
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "Stopped";
    case ServiceState::StartPending:
      return "StartPending";
    case ServiceState::StopPending:
      return "StopPending";
    case ServiceState::Running:
      return "Running";
    case ServiceState::ContinuePending:
      return "ContinuePending";
    case ServiceState::PausePending:
      return "PausePending";
    case ServiceState::Paused:
      return "Paused";
  }
  // Reached only by a value outside the enumerators, cast without service_state_from.
  return "Unknown";
}

// The range check relies on the states running without gaps from 1 to 7, so 0 or 8 fails.
Result<ServiceState> service_state_from(std::uint32_t value) {
  if (value < static_cast<std::uint32_t>(ServiceState::Stopped) ||
      value > static_cast<std::uint32_t>(ServiceState::Paused)) {
    return fail(Error("invalid service status value",
                      Error("invalid unsigned integer for the target type: " + std::to_string(value))));
  }
  return static_cast<ServiceState>(value);
}

std::optional<std::uint32_t> service_call_code(const Error& error) {
  // Other errors give no code, so a has_code comparison on them is false.
  if (!error.is_winapi_call()) return std::nullopt;
  return error.first_os_code();
}

FailureActionsRecord failure_actions_record(const FailureActions& actions) {
  FailureActionsRecord record{.reset_period_seconds = field_value(actions.reset_period), .actions = {}};
  record.actions.reserve(actions.actions.size());
  for (const RecoveryAction& action : actions.actions) {
    record.actions.push_back({.type = action.type, .delay_milliseconds = field_value(action.delay)});
  }
  return record;
}

Result<ServiceText> ServiceText::from(std::u16string_view text, std::string_view field) {
  if (text.find(u'\0') != std::u16string_view::npos) return fail(Error(std::string(field) + " contains a nul byte"));
  return ServiceText(std::u16string(text));
}

}  // namespace tessarn::service
