/*
 * Builds Error values and renders their cause chains. Constructors and the OS factories each make
 * one link, and context() moves the current error under a new message. The chain hangs off const
 * shared pointers, so copying an Error shares its causes. display_text joins every message on one
 * line, while failure_report puts each cause on its own line.
 */
#include "base/error.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

namespace tessarn {
namespace {

// Lines of `text` split at line feeds; a text ending in a line feed has an
// empty last line, so the report shows that the break was there.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (;;) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_os(std::uint32_t code) {
  Error error(os_error_text(code));
  error.os_code_ = code;
  return error;
}

Error Error::last_os_error() { return from_os(last_os_error_code()); }

Error Error::winapi(std::uint32_t code) {
  // The OS error becomes the cause, so os_code_ sits on the inner link, where first_os_code still
  // finds it; only the outer link carries the winapi flag.
  Error error("IO error in winapi call", from_os(code));
  error.winapi_call_ = true;
  return error;
}

Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

std::optional<std::uint32_t> Error::first_os_code() const {
  for (const Error* link = this; link != nullptr; link = link->cause_.get()) {
    if (link->os_code_) return link->os_code_;
  }
  return std::nullopt;
}

std::string Error::display_text() const {
  std::string text = message_;
  for (const Error* cause = cause_.get(); cause != nullptr; cause = cause->cause_.get()) {
    text += ": ";
    text += cause->message_;
  }
  return text;
}

std::string failure_report(const Error& error) {
  std::string report = "Error: " + error.message();
  if (const Error* first = error.cause(); first != nullptr) {
    report += "\n\nCaused by:";
    // Causes are numbered only when there are two or more; a single cause is just indented four
    // spaces.
    const bool numbered = first->cause() != nullptr;
    int index = 0;
    for (const Error* cause = first; cause != nullptr; cause = cause->cause(), ++index) {
      bool first_line = true;
      for_each_line(cause->message(), [&](std::string_view line) {
        report += '\n';
        if (!numbered) {
          report += "    ";
        } else if (first_line) {
          const std::string number = std::to_string(index);
          // Pads the index to five columns, so two causes read "    0: ..." and "    1: ...".
          // Continuation lines use seven spaces to line up after the "N: " prefix.
          if (number.size() < 5) report.append(5 - number.size(), ' ');
          report += number;
          report += ": ";
        } else {
          report += "       ";
        }
        report += line;
        first_line = false;
      });
    }
  }
  report += '\n';
  return report;
}

}  // namespace tessarn
