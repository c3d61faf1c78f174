// JSONTestSuite's parsing files as stop bodies: the route layer must refuse
// every invalid text, pass on every valid one of the right shape, and
// refuse the implementation-defined ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "fake_core.hpp"
#include "test_files.hpp"

namespace tessarn::hub {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeCore;

constexpr std::string_view BAD_BODY = R"({"code":"invalidRequest","message":"invalid JSON request body"})";

std::vector<fs::path> suite_files(std::string_view prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(testing::testdata_path("json-test-suite/test_parsing"))) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

Reply post_stop(const std::string& body, FakeCore& core) {
  Request request;
  request.method = "POST";
  request.target = "/stop";
  request.content_type = "application/json";
  request.body = body;
  return handle_request_inline(request, core);
}

// The session ID a valid text must carry to be accepted: the one string of
// a one-element array, or the one member "sessionId" of an object.
std::optional<std::string> expected_session_id(const json::value& value) {
  if (const json::array* array = value.if_array(); array && array->size() == 1 && array->front().is_string()) {
    return std::string(array->front().get_string());
  }
  if (const json::object* object = value.if_object(); object && object->size() == 1) {
    const json::value* member = object->if_contains("sessionId");
    if (member && member->is_string()) return std::string(member->get_string());
  }
  return std::nullopt;
}

TEST(JsonSuiteTest, InvalidTextsAreRefused) {
  std::vector<fs::path> files = suite_files("n_");
  ASSERT_EQ(files.size(), 186u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    FakeCore core;
    const Reply reply = post_stop(testing::read_binary(file.string()), core);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, BAD_BODY);
    EXPECT_EQ(core.calls, 0);
  }
}

// The two deep-nesting files left out of the shared copy for their size.
TEST(JsonSuiteTest, OversizedNestingIsRefused) {
  std::string open_array_object;
  for (int i = 0; i < 50000; ++i) open_array_object += "[{\"\":";
  for (const std::string& body : {std::string(100000, '['), open_array_object + "\n"}) {
    FakeCore core;
    EXPECT_EQ(post_stop(body, core).body, BAD_BODY);
  }
}

TEST(JsonSuiteTest, ValidTextsReachStopWhenShapedRight) {
  std::vector<fs::path> files = suite_files("y_");
  ASSERT_EQ(files.size(), 95u);
  int accepted = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string body = testing::read_binary(file.string());
    const std::optional<std::string> session_id = expected_session_id(json::parse(body));
    FakeCore core;
    const Reply reply = post_stop(body, core);
    if (session_id) {
      ++accepted;
      EXPECT_EQ(reply.status, 200);
      ASSERT_TRUE(core.stop_params);
      EXPECT_EQ(core.stop_params->session_id, *session_id);
    } else {
      EXPECT_EQ(reply.body, BAD_BODY);
      EXPECT_EQ(core.calls, 0);
    }
  }
  EXPECT_GE(accepted, 40);
}

// Either answer would be allowed; the helper refuses them all. Lone
// surrogate escapes and invalid UTF-8 have no UTF-8 text to pass on, a
// byte order mark is no JSON whitespace, and the rest are numbers or
// nested arrays, which no input has.
TEST(JsonSuiteTest, ImplementationDefinedTextsAreRefused) {
  std::vector<fs::path> files = suite_files("i_");
  ASSERT_EQ(files.size(), 35u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    FakeCore core;
    EXPECT_EQ(post_stop(testing::read_binary(file.string()), core).body, BAD_BODY);
    EXPECT_EQ(core.calls, 0);
  }
}

}  // namespace
}  // namespace tessarn::hub
