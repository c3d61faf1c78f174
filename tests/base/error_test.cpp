/*
 * Checks how Error builds a cause chain and how it is printed. context puts a new message on top
 * and keeps the old error as its cause, while winapi makes two layers: the fixed "IO error in
 * winapi call" text over an OS error holding the code. os_code answers only for its own layer,
 * while first_os_code searches down the chain. display_text joins the chain on one line, and
 * failure_report lays it out over several lines with numbered causes.
 */
#include "base/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarn {
namespace {

// Error::winapi is already two layers, so one context makes three, and only the bottom one has an
// OS code.
TEST(Error, ContextStacksOnTopOfTheCauseChain) {
  Error error = Error::winapi(5).context("create helper service");
  EXPECT_EQ(error.message(), "create helper service");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), "IO error in winapi call");
  ASSERT_NE(error.cause()->cause(), nullptr);
  EXPECT_EQ(error.cause()->cause()->os_code(), 5u);
  EXPECT_EQ(error.cause()->cause()->cause(), nullptr);
  EXPECT_FALSE(error.os_code().has_value());
}

TEST(Error, FirstOsCodeIsFoundUnderAnyContext) {
  struct Case {
    const char* name;
    Error error;
    std::optional<std::uint32_t> code;
  };
  const std::vector<Case> cases = {
      {"none anywhere", Error("no process").context("start the Core"), std::nullopt},
      {"the error itself", Error::from_os(13), 13u},
      {"under one context", Error::from_os(13).context("create the pipe"), 13u},
      {"under a winapi call and its context", Error::winapi(5).context("create helper service"), 5u},
      {"deep under contexts", Error("outer", Error::from_os(2).context("inner")).context("top"), 2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.first_os_code(), c.code);
  }
}

// is_winapi_call depends on how the error was built, not on its text or the shape of its chain.
TEST(Error, OnlyWhatWinapiMadeIsAWinapiCall) {
  EXPECT_TRUE(Error::winapi(5).is_winapi_call());
  // The same text and chain built by hand, or the call under context, are not.
  EXPECT_FALSE(Error("IO error in winapi call", Error::from_os(5)).is_winapi_call());
  EXPECT_FALSE(Error::winapi(5).context("create helper service").is_winapi_call());
  EXPECT_FALSE(Error::from_os(5).is_winapi_call());
}

// The message and each cause are joined top down with ": ".
TEST(Error, DisplayTextIsTheMessageAndEveryCauseOnOneLine) {
  EXPECT_EQ(Error("alone").display_text(), "alone");
  EXPECT_EQ(Error::from_os(2).display_text(), os_error_text(2));
  EXPECT_EQ(Error::winapi(5).context("create helper service").display_text(),
            "create helper service: IO error in winapi call: " + os_error_text(5));
}

// The text must carry no CR or LF so that it stays on one line inside display_text.
TEST(Error, OsTextEndsWithTheCode) {
  const std::string text = os_error_text(2);
  const std::string suffix = " (os error 2)";
  ASSERT_GT(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Builds from the deepest cause upwards: {"a", "b", "c"} gives "a" caused by "b" caused by "c".
// messages must not be empty, as back() is read first.
Error chain(std::vector<std::string> messages) {
  Error error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) error = std::move(error).context(*it);
  return error;
}

// A single cause is printed without an index, two or more are numbered from 0, and each further
// line of a cause is indented to start under the cause's text, as "    0: a\n       b".
TEST(FailureReport, Layout) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  const Case cases[] = {
      {{"unknown helper command: start"}, "Error: unknown helper command: start\n"},
      {{"IO error in winapi call", "The service process could not connect (os error 1063)"},
       "Error: IO error in winapi call\n\nCaused by:\n    The service process could not connect (os error 1063)\n"},
      {{"create helper service", "IO error in winapi call", "Access is denied. (os error 5)"},
       "Error: create helper service\n\nCaused by:\n"
       "    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      // The top message is printed unchanged, line feeds and all.
      {{"top\n  second"}, "Error: top\n  second\n"},
      {{"top\nline", "one\ntwo\n"}, "Error: top\nline\n\nCaused by:\n    one\n    two\n    \n"},
      {{"top", "a\nb", "c"}, "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_report(chain(c.chain)), c.report);
}

// Eleven causes push the index to two digits: "    9:" and "   10:" both end in the fifth column.
TEST(FailureReport, IndexIsRightAlignedInFiveCharacters) {
  std::vector<std::string> messages{"top"};
  for (int i = 0; i < 11; ++i) messages.push_back("cause " + std::to_string(i));
  const std::string report = failure_report(chain(messages));
  EXPECT_THAT(report, testing::StartsWith("Error: top\n\nCaused by:\n    0: cause 0\n    1: cause 1\n"));
  EXPECT_THAT(report, testing::EndsWith("\n    9: cause 9\n   10: cause 10\n"));
}

TEST(FailureReport, WinapiErrorOfTheDispatcher) {
  const Error error = Error::winapi(1063);
  EXPECT_EQ(failure_report(error),
            "Error: IO error in winapi call\n\nCaused by:\n    " + os_error_text(1063) + "\n");
}

}  // namespace
}  // namespace tessarn
