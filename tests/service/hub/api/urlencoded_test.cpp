/*
 * Checks parse_urlencoded against test vectors read from a shared JSON file, each an input string
 * with its expected list of name/value pairs, and against inline octet cases those vectors leave
 * out. Every case compares the whole FormPair list, order included.
 */
#include "service/hub/api/urlencoded.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_files.hpp"

namespace tessarn::hub {
namespace {

namespace json = boost::json;

TEST(UrlencodedTest, WhatwgVectors) {
  const json::value cases = json::parse(testing::read_binary(testing::testdata_path("urlencoded/cases.json")));
  // Pinning the count makes a truncated or wrong vectors file fail here instead of passing with
  // fewer cases.
  ASSERT_EQ(cases.as_array().size(), 35u);
  for (const json::value& item : cases.as_array()) {
    const json::object& vector = item.as_object();
    const std::string input(vector.at("input").as_string());
    SCOPED_TRACE("input: " + input);
    std::vector<FormPair> expected;
    for (const json::value& pair : vector.at("output").as_array()) {
      expected.emplace_back(std::string(pair.as_array().at(0).as_string()),
                            std::string(pair.as_array().at(1).as_string()));
    }
    EXPECT_EQ(parse_urlencoded(input), expected);
  }
}

// Inputs the vectors leave out: raw octets in the query, and the order of
// "+" and percent decoding.
TEST(UrlencodedTest, OctetInputs) {
  struct Case {
    std::string input;
    std::vector<FormPair> expected;
  };
  // The second case shows "+" turned into a space before percent decoding, so "%2B" and "%2b" stay
  // literal plus signs; the last two keep a "%" that lacks two hex digits as it stands.
  const Case cases[] = {
      {"\xFF=\xC3\xA9", {{"\xEF\xBF\xBD", "\xC3\xA9"}}},
      {"a=%2B+%2b", {{"a", "+ +"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a=%ED%A0%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // an encoded surrogate
      {"%26=%3D", {{"&", "="}}},
      {"a=b%", {{"a", "b%"}}},
      {"a=b%4", {{"a", "b%4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    EXPECT_EQ(parse_urlencoded(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tessarn::hub
