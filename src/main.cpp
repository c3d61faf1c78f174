// The process entry: one command per run, chosen by the command line.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/standard_error.hpp"
#include "command.hpp"
#include "service/service_host.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using tessarn::HelperCommand;
using tessarn::Result;

// The return after the switch is reached only if command holds a value outside the three
// enumerators.
Result<void> run_command(HelperCommand command) {
  switch (command) {
    case HelperCommand::Service:
      return tessarn::service::run_service();
    case HelperCommand::Install:
      return tessarn::service::install_service();
    case HelperCommand::Uninstall:
      return tessarn::service::uninstall_service();
  }
  return {};
}

std::vector<std::string> command_line_arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  // The C runtime's argv went through the ANSI code page; the UTF-16 line did not.
  const wchar_t* line = GetCommandLineW();
  const std::wstring_view wide = line != nullptr ? std::wstring_view(line) : std::wstring_view();
  // The wide characters are reinterpreted as char16_t, which relies on wchar_t being 16 bits on
  // Windows.
  return tessarn::helper_arguments(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
#else
  // On POSIX, argv is taken as it is, skipping argv[0] when present; an argc of 0 gives an empty
  // list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = command_line_arguments(argc, argv);
  const Result<HelperCommand> command = tessarn::parse_helper_command(arguments);
  // A parse failure passes through unchanged, so it reaches the same report as a failed command.
  const Result<void> outcome = command ? run_command(*command) : tessarn::fail(command.error());
  if (outcome) return 0;
  tessarn::write_to_standard_error(tessarn::failure_report(outcome.error()));
  return 1;
}
