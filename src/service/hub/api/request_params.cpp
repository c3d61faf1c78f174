/*
 * Reads the route inputs: the ping query through parse_urlencoded, and the start and stop bodies
 * through a Boost.JSON SAX parser driven by StringMembersHandler. The handler sees each event as
 * it is parsed and fails the parse at the first one outside the allowed shape, filling one string
 * slot per expected name. parse_string_members then checks that the whole body was one finished
 * value and that every slot was filled, and returns the slots in name order.
 */
#include "service/hub/api/request_params.hpp"

#include <algorithm>
#include <array>
// The parser template is instantiated here for our own handler.
#include <boost/json/basic_parser_impl.hpp>

#include "service/hub/api/media_type.hpp"
#include "service/hub/api/urlencoded.hpp"

namespace tessarn::hub {
namespace {

namespace json = boost::json;

// SAX events of one JSON text, checked against the expected shape as they
// arrive: anything but a flat object or array of strings stops the parse at
// once, so nesting never goes deeper than one level.
class StringMembersHandler {
 public:
  // basic_parser reads these limits from the handler; the largest size_t leaves array, object,
  // string and key lengths without a limit of the parser's own.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit StringMembersHandler(std::span<const std::string_view> names)
      : names_(names), values_(names.size()), seen_(names.size(), false) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open(Container::Object, ec); }
  bool on_array_begin(json::error_code& ec) { return open(Container::Array, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  // A key may arrive in several parts; key_ gathers them and is cleared for the next key. The
  // finished key picks the slot that the following string value fills.
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    key_.append(part.data(), part.size());
    const auto it = std::ranges::find(names_, std::string_view(key_));
    key_.clear();
    if (it == names_.end()) return refuse(ec);  // a member that is not listed
    current_ = static_cast<std::size_t>(it - names_.begin());
    if (seen_[current_]) return refuse(ec);  // the same member twice
    seen_[current_] = true;
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    // A string with no enclosing container is a top-level string, and it is refused.
    if (container_ == Container::None) return refuse(ec);
    // in_string_ marks that this string already has its slot, so only its first part advances the
    // array count.
    if (!in_string_ && !begin_value(ec)) return false;
    in_string_ = true;
    values_[current_].append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t n, json::error_code& ec) {
    if (!on_string_part(part, n, ec)) return false;
    in_string_ = false;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_bool(bool, json::error_code& ec) { return refuse(ec); }
  bool on_null(json::error_code& ec) { return refuse(ec); }
  bool on_comment_part(json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return refuse(ec); }

  // Every member given, or exactly as many array elements as names.
  bool complete() const {
    // An array must fill every slot: ["a"] against two names fails here, and a third element was
    // already refused in begin_value.
    if (container_ == Container::Array) return array_count_ == names_.size();
    // An object's members are tracked by seen_, so {} against address and sessionId fails.
    return container_ == Container::Object && std::ranges::all_of(seen_, [](bool seen) { return seen; });
  }
  std::vector<std::string> take_values() { return std::move(values_); }

 private:
  enum class Container { None, Object, Array };

  static bool refuse(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  bool open(Container kind, json::error_code& ec) {
    if (container_ != Container::None) return refuse(ec);  // nested, or a second top-level value
    container_ = kind;
    return true;
  }

  // The first part of a string value: picks its slot.
  bool begin_value(json::error_code& ec) {
    if (container_ == Container::Array) {
      if (array_count_ == names_.size()) return refuse(ec);
      current_ = array_count_++;
    }
    return true;
  }

  std::span<const std::string_view> names_;
  std::vector<std::string> values_;
  std::vector<bool> seen_;
  std::string key_;
  Container container_ = Container::None;
  std::size_t current_ = 0;
  std::size_t array_count_ = 0;
  bool in_string_ = false;
};

constexpr std::array<std::string_view, 2> START_PARAMS_MEMBERS{"address", "sessionId"};
constexpr std::array<std::string_view, 1> STOP_PARAMS_MEMBERS{"sessionId"};

}  // namespace

std::optional<PingQuery> parse_ping_query(std::string_view query) {
  std::optional<PingQuery> result;
  for (auto& [name, value] : parse_urlencoded(query)) {
    // A second coreSha256, or any other name, rejects the whole query; a query yielding no pairs
    // gives nothing.
    if (name != "coreSha256" || result) return std::nullopt;
    result = PingQuery{std::move(value)};
  }
  return result;
}

bool is_json_content_type(const std::optional<std::string>& content_type) {
  // A body sent without Content-Type is read as JSON. "application/json; charset=utf-8" passes;
  // "application/problem+json" does not.
  if (!content_type) return true;
  const std::optional<MediaType> media_type = parse_media_type(*content_type);
  return media_type && media_type->type == "application" && media_type->subtype == "json";
}

std::optional<std::vector<std::string>> parse_string_members(std::string_view body,
                                                             std::span<const std::string_view> names) {
  // Strict RFC 8259: no comments, no trailing commas, strings must be valid UTF-8.
  json::parse_options options;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  json::basic_parser<StringMembersHandler> parser(options, names);
  json::error_code ec;
  // Passing more = false tells the parser the body is complete, so a truncated value cannot count
  // as finished.
  const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  // Anything but whitespace after the value is left unconsumed.
  if (ec || !parser.done() || consumed != body.size() || !parser.handler().complete()) return std::nullopt;
  return parser.handler().take_values();
}

std::optional<StartParams> parse_start_params(std::string_view body) {
  auto values = parse_string_members(body, START_PARAMS_MEMBERS);
  if (!values) return std::nullopt;
  // Slots follow START_PARAMS_MEMBERS, so [0] is the address and [1] the sessionId. ["a","s"] and
  // {"sessionId":"s","address":"a"} give the same values.
  return StartParams{std::move((*values)[0]), std::move((*values)[1])};
}

std::optional<StopParams> parse_stop_params(std::string_view body) {
  auto values = parse_string_members(body, STOP_PARAMS_MEMBERS);
  if (!values) return std::nullopt;
  return StopParams{std::move((*values)[0])};
}

}  // namespace tessarn::hub
