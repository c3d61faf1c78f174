// The JSON bodies of start and stop.
//
// Half the inputs are bodies as they come: whatever the parser accepts must
// read the same through Boost.JSON's DOM, and whitespace around the value
// changes nothing. The other half are built from the input as a flat object
// or array of members whose fate is known (listed or not, repeated or not,
// a string or another JSON type), so every refusal is checked as well as
// every acceptance.
#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "service/hub/api/request_params.hpp"

namespace {

using namespace tessarn::hub;
namespace json = boost::json;

constexpr std::string_view START_NAMES[] = {"address", "sessionId"};
constexpr std::string_view STOP_NAMES[] = {"sessionId"};

void check(bool condition) {
  if (!condition) std::abort();
}

class Input {
 public:
  explicit Input(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  std::string text() {
    const std::size_t length = std::min<std::size_t>(byte() % 16, data_.size());
    std::string out(data_.substr(0, length));
    data_.remove_prefix(length);
    return tessarn::utf8_replace_invalid(out);
  }

 private:
  std::string_view data_;
};

void check_as_read(std::string_view body, std::span<const std::string_view> names) {
  const auto values = parse_string_members(body, names);
  const std::string padded = " \t\r\n" + std::string(body) + "\n ";
  check(values == parse_string_members(padded, names));
  if (!values) return;
  json::error_code ec;
  const json::value dom = json::parse(body, ec);
  check(!ec);
  if (const json::array* array = dom.if_array()) {
    check(array->size() == names.size());
    for (std::size_t i = 0; i < names.size(); ++i) check((*array)[i] == json::value((*values)[i]));
  } else {
    const json::object& object = dom.as_object();
    check(object.size() == names.size());
    for (std::size_t i = 0; i < names.size(); ++i) check(object.at(names[i]) == json::value((*values)[i]));
  }
}

void check_built(Input& input, std::span<const std::string_view> names) {
  const bool as_object = input.byte() % 2 == 0;
  const std::size_t count = input.byte() % 4;
  bool acceptable = true;
  std::vector<std::optional<std::string>> expected(names.size());
  std::size_t position = 0;

  std::string body = as_object ? "{" : "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) body += ',';
    if (as_object) {
      const std::uint8_t pick = input.byte() % (names.size() + 1);
      const std::string name = pick < names.size() ? std::string(names[pick]) : input.text();
      body += json::serialize(json::value(name)) + ':';
      const auto listed = std::find(names.begin(), names.end(), name);
      if (listed == names.end() || expected[listed - names.begin()]) {
        acceptable = false;  // an unlisted member, or one given twice
      } else {
        position = static_cast<std::size_t>(listed - names.begin());
      }
    } else if (i >= names.size()) {
      acceptable = false;  // more elements than members
    } else {
      position = i;
    }
    const std::uint8_t kind = input.byte() % 8;
    if (kind < 5) {
      const std::string value = input.text();
      body += json::serialize(json::value(value));
      if (acceptable) expected[position] = value;
    } else {
      static constexpr std::string_view OTHERS[] = {"null", "42", "[\"a\"]"};
      body += OTHERS[kind - 5];
      acceptable = false;
    }
  }
  body += as_object ? "}" : "]";
  if (count != names.size()) acceptable = false;

  const auto values = parse_string_members(body, names);
  check(values.has_value() == acceptable);
  if (!values) return;
  for (std::size_t i = 0; i < names.size(); ++i) check((*values)[i] == expected[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_as_read(rest, START_NAMES);
    check_as_read(rest, STOP_NAMES);
    const auto start = parse_start_params(rest);
    const auto members = parse_string_members(rest, START_NAMES);
    check(start.has_value() == members.has_value());
    if (start) check(start->address == (*members)[0] && start->session_id == (*members)[1]);
  } else {
    Input input(rest);
    check_built(input, data[0] % 4 == 1 ? std::span<const std::string_view>(START_NAMES)
                                        : std::span<const std::string_view>(STOP_NAMES));
  }
  return 0;
}
