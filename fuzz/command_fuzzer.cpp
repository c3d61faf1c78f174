// The command line and the failure report.
//
// Input: UTF-16 code units, two bytes each (little-endian), as GetCommandLineW
// would give them. The line is split, then every argument after the program
// path is quoted back the way install quotes the service's path and split
// again: the same arguments must come back. The pieces also make an error chain whose
// failure report must keep its layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "command.hpp"
#include "service/windows/service_install.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// "Error: <top>", then "Caused by:" and one entry per cause, as the report is laid out.
void check_report(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  tessarn::Error error(messages.back());
  for (std::size_t i = messages.size() - 1; i-- > 0;) error = tessarn::Error(messages[i], std::move(error));

  const std::string report = tessarn::failure_report(error);
  std::string expected = "Error: " + messages[0];
  if (messages.size() > 1) {
    expected += "\n\nCaused by:";
    const bool numbered = messages.size() > 2;
    for (std::size_t i = 1; i < messages.size(); ++i) {
      std::string_view text = messages[i];
      bool first = true;
      for (;;) {
        const std::size_t end = text.find('\n');
        expected += '\n';
        if (!numbered) {
          expected += "    ";
        } else if (first) {
          const std::string index = std::to_string(i - 1);
          expected += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
        } else {
          expected += "       ";
        }
        expected += text.substr(0, end);
        first = false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
      }
    }
  }
  expected += '\n';
  check(report == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    line += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  const std::vector<std::u16string> items = tessarn::split_command_line(line);
  check(!items.empty());

  // The program path never holds a quote; its blanks end it unless quoted.
  check(items[0].find(u'"') == std::u16string::npos);

  std::u16string rebuilt = u"helper.exe";
  for (std::size_t i = 1; i < items.size(); ++i) rebuilt += u" " + tessarn::service::quote_service_path(items[i]);
  const std::vector<std::u16string> again = tessarn::split_command_line(rebuilt);
  check(again.size() == items.size());
  for (std::size_t i = 1; i < items.size(); ++i) check(again[i] == items[i]);

  // The arguments as the command parser sees them: a known word alone is a
  // command, anything else an error that names the first argument.
  const std::vector<std::string> arguments = tessarn::helper_arguments(line);
  check(arguments.size() == items.size() - 1);
  const auto command = tessarn::parse_helper_command(arguments);
  if (arguments.empty()) {
    check(command && *command == tessarn::HelperCommand::Service);
  } else if (arguments[0] == "install" || arguments[0] == "uninstall") {
    check(command.has_value() == (arguments.size() == 1));
  } else {
    check(!command && command.error().message() == "unknown helper command: " + arguments[0]);
  }

  // The bytes as messages of an error chain, split at NUL.
  std::vector<std::string> messages;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t nul = bytes.find('\0'); messages.size() < 8; nul = bytes.find('\0')) {
    messages.emplace_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  check_report(messages);
  return 0;
}
