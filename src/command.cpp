/*
 * Turns a Windows command line into one helper command. split_command_line parses the program path
 * and then the arguments under the runtime's quoting rules. helper_arguments drops the program
 * path and converts to UTF-8, and parse_helper_command reads what remains.
 */
#include "command.hpp"

#include <cstddef>

#include "base/text.hpp"

namespace tessarn {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  std::size_t i = 0;

  // The program path: quotes only switch quoting, backslashes are literal, so
  // "C:\Tools\"prog.exe names C:\Tools\prog.exe.
  std::u16string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(c)) {
      break;
    } else {
      program += c;
    }
  }
  arguments.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;

    std::u16string argument;
    quoted = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      bool keep = true;
      if (i < line.size() && line[i] == u'"') {
        // Before a quote, an even run of backslashes is halved and the quote toggles quoting. An
        // odd run is halved, rounding down, and the quote is kept literally, so \\\" gives \" with
        // quoting unchanged.
        if (backslashes % 2 == 0) {
          if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
            ++i;  // "" inside quotes: one literal quote, and quoting goes on
          } else {
            keep = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      argument.append(backslashes, u'\\');
      // The argument ends at the line's end or at a blank outside quotes; a blank inside quotes is
      // kept.
      if (i == line.size() || (!quoted && is_blank(line[i]))) break;
      if (keep) argument += line[i];
      ++i;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::vector<std::string> helper_arguments(std::u16string_view command_line) {
  const std::vector<std::u16string> items = split_command_line(command_line);
  std::vector<std::string> arguments;
  // split_command_line always returns at least the program path, so items.size() - 1 cannot wrap.
  arguments.reserve(items.size() - 1);
  for (std::size_t i = 1; i < items.size(); ++i) arguments.push_back(utf16_to_utf8(items[i]));
  return arguments;
}

Result<HelperCommand> parse_helper_command(std::span<const std::string> arguments) {
  // With no arguments the process runs the Service command.
  if (arguments.empty()) return HelperCommand::Service;

  // The word is judged before the count, so "start extra" names "start".
  HelperCommand command;
  if (arguments[0] == "install") {
    command = HelperCommand::Install;
  } else if (arguments[0] == "uninstall") {
    command = HelperCommand::Uninstall;
  } else {
    return fail(Error("unknown helper command: " + arguments[0]));
  }
  if (arguments.size() > 1) return fail(Error("helper accepts at most one command"));
  return command;
}
}  // namespace tessarn
