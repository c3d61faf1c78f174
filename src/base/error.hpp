// The program's error value: a message with an optional chain of causes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessarn {

// Each layer puts a short context text on top of the error it received
// ("create helper service" over "IO error in winapi call" over the OS text);
// the chain is rendered only at the edge (failure report, log line, reply).
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // The OS error itself: "<system message> (os error <code>)", carrying the code.
  static Error from_os(std::uint32_t code);
  // The OS error of the calling thread (GetLastError on Windows, errno on POSIX).
  static Error last_os_error();
  // A failed Service Control Manager or other Win32 call, as the console shows it:
  // "IO error in winapi call" caused by the OS error.
  static Error winapi(std::uint32_t code);

  // Puts `message` on top of this error.
  [[nodiscard]] Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  // The message and its causes on one line, "<message>: <cause>: <cause>", as
  // a log line or a reply shows the failure.
  std::string display_text() const;
  const Error* cause() const { return cause_.get(); }
  // Set only when this error is itself an OS error.
  std::optional<std::uint32_t> os_code() const { return os_code_; }
  // The code of the first OS error along the chain, this error included: the
  // context that layers put on top must not hide the code a reply reports.
  std::optional<std::uint32_t> first_os_code() const;
  // Whether this error is the one Error::winapi made, before any context went
  // on top. Callers that act on a manager's code test this, not the text.
  bool is_winapi_call() const { return winapi_call_; }

 private:
  std::string message_;
  std::optional<std::uint32_t> os_code_;
  bool winapi_call_ = false;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The text of a failure for a person to read (a failed command's standard
// error, the journal, the Windows event log): "Error: " and the top message,
// then the chain of causes; ends with one line feed.
std::string failure_report(const Error& error);

// "<system message> (os error <code>)": FormatMessageW on Windows, strerror on POSIX.
std::string os_error_text(std::uint32_t code);

// The calling thread's last OS error code.
std::uint32_t last_os_error_code();

// Names a deliberate ignore of a result whose failure changes nothing.
template <class T>
void ignore_result(T&&, const char* /*why*/) {}

}  // namespace tessarn
