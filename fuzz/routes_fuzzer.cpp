// Feeds arbitrary requests to the route table with a fake set of Core
// operations, and checks what must hold for every reply.
//
// Input: method, request target and Content-Type, one per line; then any
// number of lines "Host: <value>", "Origin: <value>" or "Sec-Fetch-Site:
// <value>" (a second Origin or Sec-Fetch-Site line is joined to the first
// with ", ", as the HTTP layer does); then the body, everything after. An
// empty Content-Type line means no Content-Type header.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "service/hub/api/routes.hpp"

namespace {

using namespace tessarn::hub;
namespace json = boost::json;

void check(bool condition) {
  if (!condition) std::abort();
}

// Answers by the first character of the value it gets: "!" throws, "e"
// returns an ApiError, anything else succeeds and echoes the value.
class FakeCore final : public CoreOperations {
 public:
  std::optional<std::string> start_address;
  std::optional<std::string> session_id;
  int pings = 0;

  std::expected<PingReply, ApiError> ping(std::string core_sha256) override {
    ++pings;
    switch (outcome(core_sha256)) {
      case 'e':
        return std::unexpected(ApiError::core_sha256_mismatch());
      case 'f':
        return PingReply::check_failure(core_sha256);
      default:
        return PingReply::helper_path(core_sha256);
    }
  }
  std::expected<CoreStarted, ApiError> start(StartParams params) override {
    start_address = params.address;
    session_id = params.session_id;
    if (outcome(params.session_id) == 'e') return std::unexpected(ApiError::core_stop_failed(params.address));
    return CoreStarted{params.session_id, 4242};
  }
  std::expected<StopOutcome, ApiError> stop(StopParams params) override {
    session_id = params.session_id;
    if (outcome(params.session_id) == 'e') {
      return std::unexpected(ApiError::process_launch_failed(params.session_id, 0x80000005u));
    }
    return StopOutcome{{params.session_id, false, "sessionMismatch"}, 409};
  }
  std::string logs() override { return "a\nb"; }

 private:
  static char outcome(std::string_view value) {
    if (value.starts_with('!')) throw std::runtime_error(std::string(value));
    return value.empty() ? '\0' : value.front();
  }
};

std::string_view take_line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  return line;
}

void join(std::optional<std::string>& field, std::string_view value) {
  if (field) {
    field->append(", ").append(value);
  } else {
    field = std::string(value);
  }
}

// The DOM reading of an accepted body must agree with what reached the Core.
void check_accepted_body(const Request& request,
                         std::initializer_list<std::pair<std::string_view, std::string>> members) {
  json::error_code ec;
  const json::value body = json::parse(request.body, ec);
  check(!ec);
  if (const json::array* array = body.if_array()) {
    check(array->size() == members.size());
    std::size_t i = 0;
    for (const auto& [name, value] : members) check((*array)[i++] == json::value(value));
  } else {
    const json::object& object = body.as_object();
    check(object.size() == members.size());
    for (const auto& [name, value] : members) check(object.at(name) == json::value(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Request request;
  request.method = take_line(input);
  request.target = take_line(input);
  if (const std::string_view content_type = take_line(input); !content_type.empty()) {
    request.content_type = std::string(content_type);
  }
  for (;;) {
    if (input.starts_with("Host: ")) {
      input.remove_prefix(6);
      request.host = std::string(take_line(input));
    } else if (input.starts_with("Origin: ")) {
      input.remove_prefix(8);
      join(request.origin, take_line(input));
    } else if (input.starts_with("Sec-Fetch-Site: ")) {
      input.remove_prefix(16);
      join(request.sec_fetch_site, take_line(input));
    } else {
      break;
    }
  }
  request.body = input;

  FakeCore core;
  const Reply reply = handle_request_inline(request, core);

  // A refused caller reaches no route and no Core operation; a native client
  // (neither Origin nor Sec-Fetch-Site) that names the loopback, or nothing,
  // is never refused.
  const bool refused = reply.status == 403;
  if (refused) {
    check(reply.body == to_json(ApiError::host_not_allowed()) || reply.body == to_json(ApiError::origin_not_allowed()));
    check(!core.start_address && !core.session_id && core.pings == 0);
    check(reply.header(HELPER_PROTOCOL_HEADER) == nullptr);
    const bool loopback_host = !request.host || *request.host == "127.0.0.1:47990" || *request.host == "localhost" ||
                               *request.host == "app.localhost:47990";
    check(request.origin || request.sec_fetch_site || !loopback_host);
    return 0;
  }
  if (request.origin) check(*request.origin != "null" && request.origin->find(',') == std::string::npos);
  // Without an Origin, a browser's word that another site asked is final.
  if (!request.origin && request.sec_fetch_site) {
    check(*request.sec_fetch_site != "cross-site" && *request.sec_fetch_site != "same-site");
  }

  const std::string* content_type = reply.header("Content-Type");
  check(content_type != nullptr);
  if (*content_type == "application/json") {
    json::error_code ec;
    check(json::parse(reply.body, ec).is_object() && !ec);
  } else {
    check(*content_type == "text/plain; charset=utf-8");
  }

  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  const bool ping_route = request.method == "GET" && (path == "/ping" || path == "/ping/");
  check((reply.header(HELPER_PROTOCOL_HEADER) != nullptr) == ping_route);

  if (core.start_address) {
    check(reply.status == 200 || reply.status == 500);
    check_accepted_body(request, {{"address", *core.start_address}, {"sessionId", *core.session_id}});
  } else if (core.session_id) {
    check(reply.status == 409 || reply.status == 500);
    check_accepted_body(request, {{"sessionId", *core.session_id}});
  }
  return 0;
}
