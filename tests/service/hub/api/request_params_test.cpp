/*
 * Table-driven tests for the three request parsers: parse_ping_query reads a raw query string,
 * while parse_start_params and parse_stop_params read a raw request body. Each table pairs an
 * input with the expected decoded fields, or with nullopt when the input must be refused. Each
 * loop first checks that acceptance matches and only then compares fields. The cases fix the
 * percent and plus decoding, exact case-sensitive names, the ban on repeated or extra members,
 * strict JSON with UTF-8 checks, and the object and positional-array body forms. The last test
 * covers megabyte strings and very deep nesting.
 */
#include "service/hub/api/request_params.hpp"

#include <gtest/gtest.h>

namespace tessarn::hub {
namespace {

TEST(PingQueryTest, Parse) {
  // Pairs are split on raw ampersands and empty pairs are skipped. Each part is percent-decoded,
  // with plus becoming a space, and a bare name gives an empty value. The single accepted name
  // must appear exactly once with no other pair, so even a repeat with an equal value is refused.
  // Only a raw equals sign separates name from value, and the split is at the first one:
  // "coreSha256==" gives "=", while %3D does not separate.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"coreSha256=abc", "abc"},
      {"coreSha256=", ""},
      {"coreSha256", ""},
      {"&&coreSha256=a&", "a"},
      {"coreSha256=%41+b%2B", "A b+"},
      {"core%53ha256=a", "a"},  // names compare after decoding
      {"coreSha256=%FF", "\xEF\xBF\xBD"},
      {"coreSha256==", "="},
      {"", std::nullopt},
      {"&", std::nullopt},
      {"coreSha256=a&coreSha256=a", std::nullopt},
      {"coreSha256=a&coreSha256=b", std::nullopt},
      {"coreSha256=a&x=1", std::nullopt},
      {"x&coreSha256=a", std::nullopt},
      {"=a", std::nullopt},
      {"coresha256=a", std::nullopt},
      {"coreSha256+=a", std::nullopt},
      {"coreSha256%3Da", std::nullopt},
  };
  for (const auto& [query, expected] : cases) {
    // Names the query in every failure reported during this iteration.
    SCOPED_TRACE("query: " + query);
    const std::optional<PingQuery> parsed = parse_ping_query(query);
    // An ASSERT stops the whole test at the first case whose acceptance differs, so the
    // dereference below runs only when both optionals hold a value.
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->core_sha256, *expected);
    }
  }
}

// One start body with its expected address and session id, or nullopt when the body must be
// refused.
struct BodyCase {
  std::string body;
  std::optional<std::pair<std::string, std::string>> expected;  // address, sessionId
};

TEST(StartParamsTest, Parse) {
  using Values = std::pair<std::string, std::string>;
  const BodyCase cases[] = {
      {R"({"address":"a","sessionId":"s"})", Values{"a", "s"}},
      {R"({"sessionId":"s","address":"a"})", Values{"a", "s"}},
      {" \t\r\n{ \"address\" : \"a\" , \"sessionId\" : \"s\" } \n", Values{"a", "s"}},
      {R"(["a","s"])", Values{"a", "s"}},
      {R"([ "a" , "s" ])", Values{"a", "s"}},
      {R"({"addr\u0065ss":"a","session\u0049d":"s"})", Values{"a", "s"}},
      {R"({"address":"\\.\\pipe\\x\"y\u00e9\ud83d\ude00","sessionId":""})",
       Values{"\\.\\pipe\\x\"y\xC3\xA9\xF0\x9F\x98\x80", ""}},
      {"{\"address\":\"\xC3\xA9\",\"sessionId\":\"s\"}", Values{"\xC3\xA9", "s"}},
      {std::string("{\"address\":\"\\u0000\",\"sessionId\":\"s\"}"), Values{std::string(1, '\0'), "s"}},
      // refused
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"Address":"a","sessionId":"s"})", std::nullopt},
      {R"({"address":"a","sessionId":1})", std::nullopt},
      {R"({"address":"a","sessionId":null})", std::nullopt},
      {R"({"address":"a","sessionId":true})", std::nullopt},
      {R"({"address":"a","sessionId":["s"]})", std::nullopt},
      {R"({"address":"a","sessionId":{"s":"s"}})", std::nullopt},
      {R"({"address":"a"})", std::nullopt},
      {R"({"address":"a","sessionId":"s","extra":"x"})", std::nullopt},
      {R"({"address":"a","sessionId":"s","address":"a"})", std::nullopt},
      {R"({"address":"a","sessionId":"s","sessionId":"t"})", std::nullopt},
      {R"({"address":"a","addr\u0065ss":"a","sessionId":"s"})", std::nullopt},
      {R"({"address":"a","sessionId":"s"}{"address":"a","sessionId":"s"})", std::nullopt},
      {R"({"address":"a","sessionId":"s"} x)", std::nullopt},
      {R"({"address":"a","sessionId":"s"},)", std::nullopt},
      {R"({"address":"a","sessionId":"s",})", std::nullopt},
      {R"({"address":"a","sessionId":"s")", std::nullopt},
      {R"({"address":"a",/**/"sessionId":"s"})", std::nullopt},
      {"\xEF\xBB\xBF{\"address\":\"a\",\"sessionId\":\"s\"}", std::nullopt},
      {R"(["s","a","x"])", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"(["a",null])", std::nullopt},
      {R"(["a",["s"]])", std::nullopt},
      {R"(["a","s",])", std::nullopt},
      {R"(["a","s"]["a","s"])", std::nullopt},
      {R"({'address':'a','sessionId':'s'})", std::nullopt},
      {"{\"address\":\"\xFF\",\"sessionId\":\"s\"}", std::nullopt},              // invalid UTF-8
      {"{\"address\":\"\xED\xA0\x80\",\"sessionId\":\"s\"}", std::nullopt},      // UTF-8 of a surrogate
      {"{\"address\":\"\xC0\xAF\",\"sessionId\":\"s\"}", std::nullopt},          // overlong
      {R"({"address":"\ud800","sessionId":"s"})", std::nullopt},                // lone surrogate escape
      {R"({"address":"\udc00\ud800","sessionId":"s"})", std::nullopt},
      {"{\"address\":\"a\tb\",\"sessionId\":\"s\"}", std::nullopt},             // raw control character
      {R"({"address":"\x","sessionId":"s"})", std::nullopt},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    const std::optional<StartParams> parsed = parse_start_params(c.body);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    // A refused case has no fields to compare, so the loop moves on.
    if (!parsed) continue;
    EXPECT_EQ(parsed->address, c.expected->first);
    EXPECT_EQ(parsed->session_id, c.expected->second);
  }
}

TEST(StopParamsTest, Parse) {
  // Stop takes a single session id, as an object with only sessionId or as a one-element array. An
  // address member or a second element, which start needs, is refused here.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"sessionId":"s"})", "s"},
      {R"(["s"])", "s"},
      {R"({"sessionId":""})", ""},
      {R"({"sessionId":"s","address":"a"})", std::nullopt},
      {R"(["s","a"])", std::nullopt},
      {R"({"sessionId":"s","sessionId":"s"})", std::nullopt},
      {R"({"sessionId":0})", std::nullopt},
      {R"([["s"]])", std::nullopt},
      {R"({"sessionId":"s"}])", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE("body: " + body);
    const std::optional<StopParams> parsed = parse_stop_params(body);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->session_id, *expected);
    }
  }
}

// Long strings arrive in several parts; a refusal must not depend on where
// the parts are cut, and deep nesting must stop early instead of recursing.
TEST(StopParamsTest, LargeAndDeepInputs) {
  // 1 << 20 is 1048576 bytes. The value must come back whole and unchanged.
  const std::string long_value(1 << 20, 'x');
  auto parsed = parse_stop_params("{\"sessionId\":\"" + long_value + "\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id, long_value);

  std::string escaped;
  for (int i = 0; i < 100000; ++i) escaped += "\\u00e9";
  parsed = parse_stop_params("[\"" + escaped + "\"]");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id.size(), 200000u);

  // The second member's name is itself a megabyte long and unknown. The body must be refused even
  // though a valid sessionId came first.
  EXPECT_FALSE(parse_stop_params("{\"sessionId\":\"" + long_value + "\",\"" + long_value + "\":\"x\"}"));
  // A million unclosed brackets, then the same bracket run balanced. Both must be refused without
  // a million levels of recursion.
  EXPECT_FALSE(parse_stop_params(std::string(1000000, '[')));
  EXPECT_FALSE(parse_stop_params(std::string(1000000, '[') + std::string(1000000, ']')));
  std::string open_objects;
  // Each repeat opens an array and an object and starts a member whose value is the next repeat.
  // That gives 100000 nested levels that never close, ended only by a newline.
  for (int i = 0; i < 50000; ++i) open_objects += "[{\"\":";
  EXPECT_FALSE(parse_stop_params(open_objects + "\n"));
}

}  // namespace
}  // namespace tessarn::hub
