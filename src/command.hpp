// The process entry's platform-independent half: splitting the command line,
// choosing the command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tessarn {

enum class HelperCommand { Service, Install, Uninstall };

// Splits a whole Windows command line (as GetCommandLineW gives it) the way
// the Microsoft C runtime has done since 2008. The first item is the program
// path: it ends at the first blank outside quotes, its quotes are dropped and
// its backslashes are plain characters.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// The arguments after the program path, as UTF-8 (an unpaired surrogate
// becomes U+FFFD).
std::vector<std::string> helper_arguments(std::u16string_view command_line);

// Chooses the command from the arguments that follow the program path.
[[nodiscard]] Result<HelperCommand> parse_helper_command(std::span<const std::string> arguments);

}  // namespace tessarn
