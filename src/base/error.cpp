#include "base/error.hpp"

#include <utility>

namespace tessarn {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_os(std::uint32_t code) {
  Error error(os_error_text(code));
  error.os_code_ = code;
  return error;
}

Error Error::last_os_error() { return from_os(last_os_error_code()); }

Error Error::winapi(std::uint32_t code) { return Error("IO error in winapi call", from_os(code)); }

Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

std::string Error::display_text() const {
  std::string text = message_;
  for (const Error* cause = cause_.get(); cause != nullptr; cause = cause->cause_.get()) {
    text += ": ";
    text += cause->message_;
  }
  return text;
}

}  // namespace tessarn
