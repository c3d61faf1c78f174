// The soak proves only what its checks refuse: each reply the helper must
// never send is refused here, beside the ones it may send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replies.hpp"

namespace tessarn::soak {
namespace {

// Two distinct 32-character lower-case hex sessions, the form the helper accepts.
const std::string SESSION = "0123456789abcdef0123456789abcdef";
const std::string OTHER = "fedcba9876543210fedcba9876543210";
// Any 64 hex digits serve: check_reply does not read the digest from the target.
const std::string DIGEST(64, 'a');
// A good ping's body must equal this path exactly.
const Expectations EXPECT{"/opt/tessarn/TessarnHelper"};

// Content-type is always headers[0], which text() overwrites; Date follows at index 1 only for
// HTTP/1.1.
Reply json(unsigned status, std::string body, Protocol protocol = Protocol::Http1) {
  Reply reply{protocol, status, {{"content-type", "application/json"}}, std::move(body)};
  if (protocol == Protocol::Http1) reply.headers.emplace_back("date", "Mon, 01 Jan 2024 00:00:00 GMT");
  return reply;
}

Reply with_protocol_header(Reply reply) {
  reply.headers.emplace_back("x-tessarn-helper-protocol", "6");
  return reply;
}

Reply text(unsigned status, std::string body, Protocol protocol = Protocol::Http1) {
  Reply reply = json(status, std::move(body), protocol);
  reply.headers[0].second = "text/plain; charset=utf-8";
  return reply;
}

Reply logs(std::string body, Protocol protocol = Protocol::Http1) {
  Reply reply = text(200, std::move(body), protocol);
  reply.headers.emplace_back("cache-control", "no-store");
  return reply;
}

// An acceptable case must yield no problem and exactly its outcome; a refused case only needs a
// non-empty problem.
struct Case {
  const char* name;
  Request request;
  Reply reply;
  const char* outcome;  // null: the reply must be refused
};

// Issues tokens with the Idle, Flood and GrandchildIdle codes; a token with code "0b" is never
// added.
class ReplyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens.add(idle_token);
    tokens.add(flood_token);
    tokens.add(grandchild_token);
  }

  TokenBook tokens;
  const std::string idle_token = "00" + std::string(30, '1');
  const std::string flood_token = "0a" + std::string(30, '2');
  const std::string grandchild_token = "04" + std::string(30, '3');
};

TEST_F(ReplyCheck, TakesWhatEachRouteMaySendAndRefusesTheRest) {
  const Request ping = ping_request(Ask::PingGood, DIGEST);
  const Request mismatch = ping_request(Ask::PingMismatch, DIGEST);
  const Request malformed = ping_request(Ask::PingMalformed, DIGEST);
  const Request start = start_request(SESSION, idle_token);
  const Request own = stop_request(Ask::StopOwn, SESSION);
  const Request other = stop_request(Ask::StopOther, OTHER);
  const std::string mismatch_body = R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})";
  const std::string stopped = R"({"sessionId":")" + SESSION + R"(","stopped":true})";
  const std::string not_running = R"({"sessionId":")" + OTHER + R"(","stopped":false,"reason":"notRunning"})";

  // Index 1 is the Date header, because the protocol header was appended after it.
  Reply no_date = with_protocol_header(text(200, EXPECT.helper_path));
  no_date.headers.erase(no_date.headers.begin() + 1);
  Reply two_types = with_protocol_header(text(200, EXPECT.helper_path));
  two_types.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  // Built with text() rather than logs(), so its only Cache-Control header is max-age.
  Reply cached_logs = text(200, "");
  cached_logs.headers.emplace_back("cache-control", "max-age=60");

  const std::vector<Case> cases = {
      {"ping", ping, with_protocol_header(text(200, EXPECT.helper_path)), "ping 200"},
      {"ping over HTTP/2 has no Date", ping, with_protocol_header(text(200, EXPECT.helper_path, Protocol::Http2)),
       "ping 200"},
      {"ping without the protocol header", ping, text(200, EXPECT.helper_path), nullptr},
      {"ping with another path", ping, with_protocol_header(text(200, "/elsewhere")), nullptr},
      {"ping as JSON", ping, with_protocol_header(json(200, EXPECT.helper_path)), nullptr},
      {"HTTP/1.1 reply without Date", ping, no_date, nullptr},
      {"two Content-Types", ping, two_types, nullptr},
      {"ping mismatch", mismatch, with_protocol_header(json(409, mismatch_body)), "ping 409 mismatch"},
      {"ping mismatch without the header", mismatch, json(409, mismatch_body), nullptr},
      {"ping mismatch answered 200", mismatch, with_protocol_header(text(200, EXPECT.helper_path)), nullptr},
      {"ping query refused", malformed,
       with_protocol_header(json(400, R"({"code":"invalidRequest","message":"invalid ping query"})")), "ping 400"},
      {"start", start, json(200, R"({"sessionId":")" + SESSION + R"(","pid":4242})"), "start 200"},
      {"start with the protocol header", start,
       with_protocol_header(json(200, R"({"sessionId":")" + SESSION + R"(","pid":4242})")), nullptr},
      {"start of another session", start, json(200, R"({"sessionId":")" + OTHER + R"(","pid":4242})"), nullptr},
      {"start with pid 0", start, json(200, R"({"sessionId":")" + SESSION + R"(","pid":0})"), nullptr},
      {"start with a padded pid", start, json(200, R"({"sessionId":")" + SESSION + R"(","pid":042})"), nullptr},
      {"start that failed", start,
       json(500, R"({"code":"coreStopFailed","message":"Core did not exit after termination"})"), nullptr},
      {"stop of its own Core", own, json(200, stopped), "stop 200 stopped"},
      {"stop that found another session", own,
       json(409, R"({"sessionId":")" + SESSION + R"(","stopped":false,"reason":"sessionMismatch"})"),
       "stop 409 mismatch"},
      {"stop mismatch answered 200", own,
       json(200, R"({"sessionId":")" + SESSION + R"(","stopped":false,"reason":"sessionMismatch"})"), nullptr},
      {"stop of a session nobody started", other, json(200, not_running), "stop 200 notRunning"},
      {"stop that ended a Core nobody started", other, json(200, R"({"sessionId":")" + OTHER + R"(","stopped":true})"),
       nullptr},
      {"stopped with a reason", own,
       json(200, R"({"sessionId":")" + SESSION + R"(","stopped":true,"reason":"notRunning"})"), nullptr},
      {"stop refused", refused_request(Ask::StopMalformed, SESSION),
       json(400, R"({"code":"invalidRequest","message":"invalid Core session ID"})"), "stop 400"},
      {"start with a bad address", refused_request(Ask::StartBadAddress, SESSION),
       json(400, R"({"code":"invalidRequest","message":"invalid Core address"})"), "start 400 address"},
      {"start with a bad body", refused_request(Ask::StartMalformedBody, SESSION),
       json(400, R"({"code":"invalidRequest","message":"invalid JSON request body"})"), "start 400 body"},
      {"no route", refused_request(Ask::NotFound, SESSION),
       json(404, R"({"code":"notFound","message":"Helper endpoint not found"})"), "404"},
      {"wrong method", refused_request(Ask::WrongMethod, SESSION),
       json(405, R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})"), "405"},
      {"wrong method answered 404", refused_request(Ask::WrongMethod, SESSION),
       json(404, R"({"code":"notFound","message":"Helper endpoint not found"})"), nullptr},
      {"empty logs", logs_request(), logs(""), "logs 200"},
      {"logs without no-store", logs_request(), cached_logs, nullptr},
      {"logs with the protocol header", logs_request(), with_protocol_header(logs("")), nullptr},
  };
  // Refused cases check only that a problem was reported, not which outcome label came back.
  for (const Case& c : cases) {
    const Verdict verdict = check_reply(c.request, c.reply, EXPECT, tokens);
    if (c.outcome != nullptr) {
      EXPECT_EQ(verdict.problem, "") << c.name;
      EXPECT_EQ(verdict.outcome, c.outcome) << c.name;
    } else {
      EXPECT_NE(verdict.problem, "") << c.name;
    }
  }
}

TEST_F(ReplyCheck, LogsLinesMustComeFromIssuedCoresOrTheHelper) {
  // 32 token characters plus the 10 of " flood 63 " plus LOG_LINE_LIMIT - 42 x's give exactly
  // LOG_LINE_LIMIT bytes.
  const std::string long_flood = flood_token + " flood 63 " + std::string(LOG_LINE_LIMIT - 42, 'x');
  ASSERT_EQ(long_flood.size(), LOG_LINE_LIMIT);
  struct Line {
    std::string text;
    bool taken;
  };
  // The seven-character "0011111f" fails because no issued token begins with it. A whole token
  // followed by " idl" fails because idle lines must match exactly. Two lines run together fail on
  // the text after " idle".
  const std::vector<Line> lines = {
      {idle_token + " idle", true},
      {grandchild_token + " grandchild 4711", true},
      {flood_token + " flood 12", true},
      {long_flood, true},
      {long_flood + "x", false},         // longer than the helper keeps
      {flood_token + " flo", true},      // a Core killed in the middle of its line
      {flood_token.substr(0, 7), true},  // even of its token
      {idle_token.substr(0, 7) + "f", false},
      {idle_token + " idl", false},  // short lines reach the pipe whole
      {idle_token + " idle" + idle_token + " idle", false},
      {flood_token + " flood 12x", false},
      {"Helper ping rejected a Core SHA256 mismatch", true},
      {"Helper could not stop the managed Core on shutdown: Core did not exit after termination", false},
      {"0b" + std::string(30, '9') + " exit", false},  // never issued
      {"", false},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(check_log_line(line.text, tokens).empty(), line.taken) << line.text.substr(0, 80);
  }
}

// The hundred lines are joined without a trailing newline; a trailing newline adds an empty line,
// which is refused.
TEST_F(ReplyCheck, LogsTextHoldsAtMostAHundredLines) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i > 0 ? "\n" : "") + idle_token + " idle";
  EXPECT_EQ(check_reply(logs_request(), logs(hundred), EXPECT, tokens).problem, "");
  EXPECT_NE(check_reply(logs_request(), logs(hundred + "\n" + idle_token + " idle"), EXPECT, tokens).problem, "");
  EXPECT_NE(check_reply(logs_request(), logs(idle_token + " idle\n"), EXPECT, tokens).problem, "");
  // A lone 0xff byte never occurs in UTF-8, so this is refused before any line is checked.
  EXPECT_NE(check_reply(logs_request(), logs(idle_token + " idle\n\xff"), EXPECT, tokens).problem, "");
}

// With seed 7 the sequence is fixed, so the two sessions differing holds on every run.
TEST(Ids, TokensNameTheirScriptAndSessionsAreLowerHex) {
  Ids ids(7);
  const std::string token = ids.token(Script::Flood);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(token.starts_with("0a"));
  EXPECT_EQ(core_address(token), R"(\\.\pipe\TessarnCore_)" + token);
  const std::string session = ids.session();
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(ids.session(), session);
}

}  // namespace
}  // namespace tessarn::soak
