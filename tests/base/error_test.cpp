#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tessarn {
namespace {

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

TEST(Error, DisplayTextIsTheMessageAndEveryCauseOnOneLine) {
  EXPECT_EQ(Error("alone").display_text(), "alone");
  EXPECT_EQ(Error::from_os(2).display_text(), os_error_text(2));
  EXPECT_EQ(Error::winapi(5).context("create helper service").display_text(),
            "create helper service: IO error in winapi call: " + os_error_text(5));
}

TEST(Error, OsTextEndsWithTheCode) {
  const std::string text = os_error_text(2);
  const std::string suffix = " (os error 2)";
  ASSERT_GT(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace tessarn
