#include "service/windows/service_manager.hpp"

#include <string>

namespace tessarn::service {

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
  return "Unknown";
}

Result<ServiceState> service_state_from(std::uint32_t value) {
  if (value < static_cast<std::uint32_t>(ServiceState::Stopped) ||
      value > static_cast<std::uint32_t>(ServiceState::Paused)) {
    return fail(Error("invalid service status value",
                      Error("invalid unsigned integer for the target type: " + std::to_string(value))));
  }
  return static_cast<ServiceState>(value);
}

std::optional<std::uint32_t> service_call_code(const Error& error) {
  if (!error.is_winapi_call()) return std::nullopt;
  return error.first_os_code();
}

Result<ServiceText> ServiceText::from(std::u16string_view text, std::string_view field) {
  if (text.find(u'\0') != std::u16string_view::npos) return fail(Error(std::string(field) + " contains a nul byte"));
  return ServiceText(std::u16string(text));
}

}  // namespace tessarn::service
