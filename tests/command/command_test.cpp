#include "command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/text.hpp"

namespace tessarn {
namespace {

std::vector<std::string> to_utf8(const std::vector<std::u16string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(utf16_to_utf8(item));
  return out;
}

TEST(SplitCommandLine, FollowsTheRuntimeRulesOfTheSharedCases) {
  const std::string path = std::string(TESSARN_TESTDATA) + "/windows-cmdline/cases.json";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << path;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  const boost::json::value cases = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(cases.is_array());
  ASSERT_EQ(cases.as_array().size(), 25u);

  for (const auto& entry : cases.as_array()) {
    const auto& object = entry.as_object();
    const boost::json::string& line = object.at("command_line").as_string();
    std::vector<std::string> expected;
    for (const auto& arg : object.at("argv").as_array()) expected.emplace_back(arg.as_string());
    const auto actual = to_utf8(split_command_line(utf8_to_utf16(std::string_view(line.data(), line.size()))));
    EXPECT_EQ(actual, expected) << "command line: " << line.c_str();
  }
}

TEST(SplitCommandLine, EdgesOutsideTheSharedCases) {
  struct Case {
    std::u16string line;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // An empty line still has a (empty) program path.
      {u"", {""}},
      {u"   ", {""}},
      // The program path ends at its first blank even with nothing after it.
      {u"\"C:\\a b\\p.exe\"", {"C:\\a b\\p.exe"}},
      // A program path that never closes its quote runs to the end.
      {u"\"C:\\a b x", {"C:\\a b x"}},
      // An odd run of backslashes inside quotes gives a literal quote and quoting goes on.
      {u"p \"a\\\"b c\"", {"p", "a\"b c"}},
      // Backslashes at the very end are kept.
      {u"p a\\\\", {"p", "a\\\\"}},
      // A quoted empty part glued to text adds nothing.
      {u"p a\"\"b", {"p", "ab"}},
      // Other control characters do not separate.
      {u"p a\nb", {"p", "a\nb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8(split_command_line(c.line)), c.expected) << testing::PrintToString(utf16_to_utf8(c.line));
  }
}

TEST(HelperArguments, DropsTheProgramAndConvertsToUtf8) {
  EXPECT_THAT(helper_arguments(u"\"C:\\Program Files\\TessarnHelper.exe\" \"install\""),
              testing::ElementsAre("install"));
  EXPECT_THAT(helper_arguments(u"TessarnHelper.exe"), testing::IsEmpty());
  // An unpaired surrogate becomes U+FFFD; a paired one is kept.
  const std::u16string line = std::u16string(u"p a") + char16_t{0xD800} + u" \U0001F600";
  EXPECT_THAT(helper_arguments(line), testing::ElementsAre("a\xef\xbf\xbd", "\xf0\x9f\x98\x80"));
}

TEST(ParseHelperCommand, WordsCountAndOrderOfChecks) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<HelperCommand> command;
    std::string error;
  };
  const Case cases[] = {
      {{}, HelperCommand::Service, ""},
      {{"install"}, HelperCommand::Install, ""},
      {{"uninstall"}, HelperCommand::Uninstall, ""},
      {{"Install"}, std::nullopt, "unknown helper command: Install"},
      {{"UNINSTALL"}, std::nullopt, "unknown helper command: UNINSTALL"},
      {{"/install"}, std::nullopt, "unknown helper command: /install"},
      {{"install "}, std::nullopt, "unknown helper command: install "},
      {{"installer"}, std::nullopt, "unknown helper command: installer"},
      {{""}, std::nullopt, "unknown helper command: "},
      {{"install", "extra"}, std::nullopt, "helper accepts at most one command"},
      {{"uninstall", ""}, std::nullopt, "helper accepts at most one command"},
      // The word is judged before the count.
      {{"start", "install", "x"}, std::nullopt, "unknown helper command: start"},
      {{"\xef\xbf\xbd"}, std::nullopt, "unknown helper command: \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const auto result = parse_helper_command(c.arguments);
    const std::string label = testing::PrintToString(c.arguments);
    if (c.command) {
      ASSERT_TRUE(result.has_value()) << label;
      EXPECT_EQ(*result, *c.command) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().message(), c.error) << label;
      EXPECT_EQ(result.error().cause(), nullptr) << label;
    }
  }
}

}  // namespace
}  // namespace tessarn
