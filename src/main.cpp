// The process entry: one command per run, chosen by the command line.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "command.hpp"
#include "service/service_host.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace {

using tessarn::HelperCommand;
using tessarn::Result;

using tessarn::service::ServiceExit;

// The exit status of a command that ran, or the error to report.
Result<int> run_command(HelperCommand command) {
  Result<void> done;
  switch (command) {
    case HelperCommand::Service: {
      const Result<ServiceExit> served = tessarn::service::run_service();
      if (!served) return tessarn::fail(served.error());
      return *served == ServiceExit::Clean ? 0 : 1;
    }
    case HelperCommand::Install:
      done = tessarn::service::install_service();
      break;
    case HelperCommand::Uninstall:
      done = tessarn::service::uninstall_service();
      break;
  }
  if (!done) return tessarn::fail(done.error());
  return 0;
}

// Best effort: with no standard error, or a failed write, the report is lost
// and only the exit status tells.
void write_to_standard_error(std::string_view text) {
#ifdef _WIN32
  // WriteFile on the handle, not the C runtime's text-mode stream, so a "\n"
  // reaches the reader as "\n".
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
#else
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
#endif
}

std::vector<std::string> command_line_arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  // The C runtime's argv went through the ANSI code page; the UTF-16 line did not.
  const wchar_t* line = GetCommandLineW();
  const std::wstring_view wide = line != nullptr ? std::wstring_view(line) : std::wstring_view();
  return tessarn::helper_arguments(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
#else
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = command_line_arguments(argc, argv);
  const Result<HelperCommand> command = tessarn::parse_helper_command(arguments);
  const Result<int> outcome = command ? run_command(*command) : tessarn::fail(command.error());
  if (outcome) return *outcome;
  write_to_standard_error(tessarn::failure_report(outcome.error()));
  return 1;
}
