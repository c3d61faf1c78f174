/*
 * Pins the exact bytes, statuses and headers that the reply builders produce. This covers
 * error_response for each ApiError kind, the escaping done by append_json_string, to_json's member
 * order and omissions, json_response, and the text, logs and ping replies. with_protocol_header
 * must leave exactly one protocol header with the value "6", whatever the case of any header it
 * replaces. Most checks also count headers, so a builder that adds an extra header fails.
 */
#include "service/hub/api/replies.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace tessarn::hub {
namespace {

// label names the case in failure output. status and body are the exact values the error must
// produce.
struct BodyCase {
  const char* label;
  ApiError error;
  std::uint16_t status;
  std::string body;
};

TEST(ErrorResponse, TableOfErrorsByteForByte) {
  // OS codes are given unsigned but written as signed 32-bit numbers: 0x80070005 = 2147942405
  // becomes 2147942405 − 4294967296 = −2147024891, and 0x80000000 becomes −2147483648. When there
  // is no code, the details member is left out.
  const BodyCase cases[] = {
      {"not found", ApiError::not_found(), 404,
       R"({"code":"notFound","message":"Helper endpoint not found"})"},
      {"method", ApiError::method_not_allowed(), 405,
       R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})"},
      {"ping query", ApiError::invalid_ping_query(), 400,
       R"({"code":"invalidRequest","message":"invalid ping query"})"},
      {"json body", ApiError::invalid_json_body(), 400,
       R"({"code":"invalidRequest","message":"invalid JSON request body"})"},
      {"unhandled", ApiError::unhandled_rejection(), 500,
       R"({"code":"internalError","message":"unhandled Helper request rejection"})"},
      {"start task", ApiError::start_task_failed("task panicked"), 500,
       R"({"code":"internalError","message":"Core start task failed: task panicked"})"},
      {"stop task", ApiError::stop_task_failed("task was cancelled"), 500,
       R"({"code":"internalError","message":"Core stop task failed: task was cancelled"})"},
      {"address", ApiError::invalid_core_address(), 400,
       R"({"code":"invalidRequest","message":"invalid Core address"})"},
      {"session", ApiError::invalid_session_id(), 400,
       R"({"code":"invalidRequest","message":"invalid Core session ID"})"},
      {"stop failed", ApiError::core_stop_failed("Access is denied. (os error 5)"), 500,
       R"j({"code":"coreStopFailed","message":"Access is denied. (os error 5)"})j"},
      {"verification", ApiError::core_verification_failed("Core executable SHA256 mismatch"), 409,
       R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})"},
      {"launch without code", ApiError::process_launch_failed("launch refused", std::nullopt), 500,
       R"({"code":"processLaunchFailed","message":"launch refused"})"},
      {"launch os 5", ApiError::process_launch_failed("Access is denied. (os error 5)", 5u), 500,
       R"j({"code":"processLaunchFailed","message":"Access is denied. (os error 5)","details":{"osError":5}})j"},
      {"launch hresult", ApiError::process_launch_failed("denied", 0x80070005u), 500,
       R"({"code":"processLaunchFailed","message":"denied","details":{"osError":-2147024891}})"},
      {"launch 2^31", ApiError::process_launch_failed("x", 0x80000000u), 500,
       R"({"code":"processLaunchFailed","message":"x","details":{"osError":-2147483648}})"},
      {"confinement", ApiError::confinement_failed("Access is denied. (os error 5)"), 500,
       R"j({"code":"internalError","message":"Core confinement failed: Access is denied. (os error 5)"})j"},
      {"sha mismatch", ApiError::core_sha256_mismatch(), 409,
       R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})"},
      {"host", ApiError::host_not_allowed(), 403,
       R"({"code":"hostNotAllowed","message":"Helper answers only requests addressed to the local machine"})"},
      {"origin", ApiError::origin_not_allowed(), 403,
       R"({"code":"originNotAllowed","message":"Helper does not answer requests from web pages"})"},
  };
  for (const auto& c : cases) {
    const Reply reply = error_response(c.error);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, c.body) << c.label;
    // Every error reply has exactly one header, Content-Type: application/json. The protocol
    // header comes only from with_protocol_header.
    ASSERT_NE(reply.header("Content-Type"), nullptr) << c.label;
    EXPECT_EQ(*reply.header("Content-Type"), "application/json") << c.label;
    EXPECT_EQ(reply.header(HELPER_PROTOCOL_HEADER), nullptr) << c.label;
    EXPECT_EQ(reply.headers.size(), 1u) << c.label;
  }
}

TEST(ErrorResponse, LaunchFailureCarriesTheOsTextAndCode) {
  const Error os = Error::from_os(5);
  // The expected message is built from os_error_text(5) instead of written out, so the check holds
  // whatever the platform's wording.
  const Reply reply = error_response(ApiError::process_launch_failed(os.message(), os.os_code()));
  std::string message;
  append_json_string(message, os_error_text(5));
  EXPECT_EQ(reply.body,
            R"({"code":"processLaunchFailed","message":)" + message + R"(,"details":{"osError":5}})");
}

TEST(JsonString, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string input;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x1a\x1e", R"("\u001a\u001e")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 is written raw too
  };
  for (const auto& c : cases) {
    // The prefix shows that append_json_string appends to the string instead of replacing it.
    std::string out = "prefix:";
    append_json_string(out, c.input);
    EXPECT_EQ(out, "prefix:" + c.json) << testing::PrintToString(c.input);
  }
}

TEST(JsonBody, FixedOrderAndAbsentMembers) {
  const std::string session = "0123456789abcdef0123456789abcdef";
  // The pid 4294967295 is written unsigned. Members come in a fixed order, and a reason of nullopt
  // is left out instead of written as null.
  EXPECT_EQ(to_json(CoreStarted{session, 4294967295u}),
            R"({"sessionId":"0123456789abcdef0123456789abcdef","pid":4294967295})");
  EXPECT_EQ(to_json(CoreStarted{session, 0}), R"({"sessionId":"0123456789abcdef0123456789abcdef","pid":0})");
  EXPECT_EQ(to_json(StopResult{session, false, "notRunning"}),
            R"({"sessionId":"0123456789abcdef0123456789abcdef","stopped":false,"reason":"notRunning"})");
  EXPECT_EQ(to_json(StopResult{session, true, std::nullopt}),
            R"({"sessionId":"0123456789abcdef0123456789abcdef","stopped":true})");
  EXPECT_EQ(to_json(ApiError(400, "invalidRequest", "line\n\"two\"")),
            R"({"code":"invalidRequest","message":"line\n\"two\""})");
}

TEST(JsonResponse, StatusAndType) {
  // The status comes from the argument, not from the body's content. Header lookup ignores case,
  // as content-type and Content-Type both find the header.
  const Reply stop = json_response(409, StopResult{"ab", false, "sessionMismatch"});
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body, R"({"sessionId":"ab","stopped":false,"reason":"sessionMismatch"})");
  ASSERT_EQ(stop.headers.size(), 1u);
  EXPECT_EQ(*stop.header("content-type"), "application/json");

  const Reply started = json_response(200, CoreStarted{"ab", 42});
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"sessionId":"ab","pid":42})");
  ASSERT_EQ(started.headers.size(), 1u);
  EXPECT_EQ(*started.header("Content-Type"), "application/json");
}

TEST(TextReplies, HeadersOfEachKind) {
  // The text is sent as it is, with no newline added.
  const Reply text = text_response(200, "no newline added");
  EXPECT_EQ(text.body, "no newline added");
  ASSERT_EQ(text.headers.size(), 1u);
  EXPECT_EQ(*text.header("Content-Type"), "text/plain; charset=utf-8");

  // A logs reply adds Cache-Control: no-store and nothing more. Looking it up as CACHE-CONTROL
  // shows that lookup ignores case.
  const Reply logs = logs_response("a\n\nb");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.body, "a\n\nb");
  ASSERT_EQ(logs.headers.size(), 2u);
  EXPECT_EQ(*logs.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*logs.header("CACHE-CONTROL"), "no-store");
  EXPECT_EQ(logs.header(HELPER_PROTOCOL_HEADER), nullptr);
}

TEST(PingReplies, CarryTheProtocolHeader) {
  // A helper path is answered with 200 and a check failure with 409. Both carry the protocol
  // header "6".
  const Reply path = ping_text_response(PingReply::helper_path("C:\\Program Files\\Tessarn\\TessarnHelper.exe"));
  EXPECT_EQ(path.status, 200);
  EXPECT_EQ(path.body, "C:\\Program Files\\Tessarn\\TessarnHelper.exe");
  EXPECT_EQ(*path.header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_NE(path.header(HELPER_PROTOCOL_HEADER), nullptr);
  EXPECT_EQ(*path.header(HELPER_PROTOCOL_HEADER), "6");

  const Reply failure = ping_text_response(PingReply::check_failure("The system cannot find the file specified. (os error 2)"));
  EXPECT_EQ(failure.status, 409);
  EXPECT_EQ(failure.body, "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(*failure.header("X-Tessarn-Helper-Protocol"), "6");

  // Added to an error reply, the protocol header keeps the 409 status and the JSON content type.
  const Reply mismatch = with_protocol_header(error_response(ApiError::core_sha256_mismatch()));
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(*mismatch.header("Content-Type"), "application/json");
  EXPECT_EQ(*mismatch.header(HELPER_PROTOCOL_HEADER), "6");
}

TEST(WithProtocolHeader, ReplacesAnExistingHeaderWhateverItsCase) {
  Reply reply = text_response(200, "x");
  // Two existing protocol headers that differ only in case, with the values 5 and 4.
  reply.headers.emplace_back("X-Tessarn-Helper-Protocol", "5");
  reply.headers.emplace_back("x-tessarn-helper-protocol", "4");
  reply = with_protocol_header(std::move(reply));
  int count = 0;
  for (const auto& [name, value] : reply.headers) {
    // Matches either spelling, so a leftover old header would raise the count above 1.
    if (name == HELPER_PROTOCOL_HEADER || name == "X-Tessarn-Helper-Protocol") {
      ++count;
      EXPECT_EQ(value, "6");
    }
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(*reply.header("Content-Type"), "text/plain; charset=utf-8");
  // Only Content-Type and the one protocol header remain.
  EXPECT_EQ(reply.headers.size(), 2u);
}

}  // namespace
}  // namespace tessarn::hub
