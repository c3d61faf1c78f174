/*
 * Checks parse_media_type against a table of header texts, comparing the lowercased essence and
 * the ordered parameter list it yields. Also checks which optional Content-Type values
 * is_json_content_type accepts. Inputs with no valid media type must yield nothing, and their
 * parameters are then not checked.
 */
#include "service/hub/api/media_type.hpp"

#include <gtest/gtest.h>

#include "service/hub/api/request_params.hpp"

namespace tessarn::hub {
namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// parameters lists name and value pairs in the order the parser keeps them.
struct MediaTypeCase {
  std::string input;
  std::optional<std::string> essence;  // nothing: no valid media type
  Parameters parameters;
};

TEST(MediaTypeTest, Parse) {
  // Rules the table pins down. Type, subtype and parameter names are lowercased; values keep their
  // case. A duplicate name keeps its first value. Parameters with an empty value or a bad name are
  // dropped, and parsing goes on with the next one. A value containing 0x7f drops its parameter,
  // but 0xE9 is kept. Quoted values are unescaped, and anything after the closing quote is
  // ignored. An unclosed quote takes the rest of the text. A bad type or subtype, or a NUL or
  // non-ASCII byte in either, refuses the whole input.
  const MediaTypeCase cases[] = {
      {"application/json", "application/json", {}},
      {"APPLICATION/JSON; charset=UTF-8", "application/json", {{"charset", "UTF-8"}}},
      {" \t\r\napplication/json \t", "application/json", {}},
      {"application/json ;charset=utf-8", "application/json", {{"charset", "utf-8"}}},
      {"application/json;", "application/json", {}},
      {"application/json; ;a=b", "application/json", {{"a", "b"}}},
      {"text/plain;CHARSET=x;charset=y", "text/plain", {{"charset", "x"}}},
      {"text/plain;charset", "text/plain", {}},
      {"text/plain;charset=", "text/plain", {}},
      {"text/plain;charset= ", "text/plain", {}},
      {"text/plain;=x", "text/plain", {}},
      {"text/plain;a b=c;d=e", "text/plain", {{"d", "e"}}},
      {"text/plain;a=b c", "text/plain", {{"a", "b c"}}},
      {"text/plain;a=\x7f", "text/plain", {}},
      {"text/plain;a=\xE9", "text/plain", {{"a", "\xE9"}}},
      {"text/plain;a=\"b;c\";d=e", "text/plain", {{"a", "b;c"}, {"d", "e"}}},
      {"text/plain;a=\"b\\\"c\"", "text/plain", {{"a", "b\"c"}}},
      {"text/html;charset=\"shift_jis\"iso-2022-jp", "text/html", {{"charset", "shift_jis"}}},
      {"text/plain;a=\"open", "text/plain", {{"a", "open"}}},
      {"text/plain;a=\"x\\", "text/plain", {{"a", "x\\"}}},
      {"text/plain;a=\"\"", "text/plain", {{"a", ""}}},
      {"a!#$%&'*+-.^_`|~9/b", "a!#$%&'*+-.^_`|~9/b", {}},
      {"", std::nullopt, {}},
      {"   ", std::nullopt, {}},
      {"application", std::nullopt, {}},
      {"application/", std::nullopt, {}},
      {"/json", std::nullopt, {}},
      {"application /json", std::nullopt, {}},
      {"application/ json", std::nullopt, {}},
      {"application/json, text/plain", std::nullopt, {}},
      {"application/js\"on", std::nullopt, {}},
      {"appl\xC3\xA9/json", std::nullopt, {}},
      {std::string("application/json\0", 17), std::nullopt, {}},
      {"application/json/x", std::nullopt, {}},
      {"(application)/json", std::nullopt, {}},
  };
  for (const MediaTypeCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    const std::optional<MediaType> parsed = parse_media_type(c.input);
    // Presence must match first. A refused input then skips the content checks.
    ASSERT_EQ(parsed.has_value(), c.essence.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->essence(), *c.essence);
    EXPECT_EQ(parsed->parameters, c.parameters);
  }
}

TEST(MediaTypeTest, JsonContentType) {
  // A missing header is accepted, but an empty one is refused. Only the essence application/json
  // counts, whatever its case, surrounding spaces or parameters; lists, wildcards, suffixes and
  // other types are refused.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"application/json", true},
      {"APPLICATION/JSON; charset=utf-8", true},
      {"Application/Json;charset=\"utf-8\"", true},
      {"application/json; charset=latin1", true},  // parameters are not judged
      {"  application/json  ", true},
      {"", false},
      {"text/plain", false},
      {"application/json-seq", false},
      {"application/problem+json", false},
      {"text/json", false},
      {"application/json, text/plain", false},
      {"application/*", false},
  };
  for (const auto& [content_type, accepted] : cases) {
    SCOPED_TRACE("content type: " + content_type.value_or("(none)"));
    EXPECT_EQ(is_json_content_type(content_type), accepted);
  }
}

}  // namespace
}  // namespace tessarn::hub
