/*
 * Builds the Reply values the routes hand back. Each one starts in make_reply, which sets the
 * status, a single Content-Type and the body; later helpers append further headers to it. JSON
 * bodies are built as Boost.JSON objects in a fixed member order and serialized compactly.
 */
#include "service/hub/api/replies.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/text.hpp"

namespace tessarn::hub {
namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";

// Boost.JSON's serializer writes exactly the reply escaping: quote, backslash
// and control characters only, with lower-case \u00XX, everything else raw.
// Objects keep their insertion order, which is the wire order.
std::string write_object(const boost::json::object& object) { return boost::json::serialize(object); }

Reply make_reply(std::uint16_t status, std::string_view content_type, std::string body) {
  Reply reply;
  reply.status = status;
  // Room for the one header most replies add (the protocol header, the cache rule).
  reply.headers.reserve(2);
  reply.headers.emplace_back("Content-Type", content_type);
  reply.body = std::move(body);
  return reply;
}

}  // namespace

// Linear scan in insertion order; when a name is present twice, the first one's value is returned.
const std::string* Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

std::string to_json(const CoreStarted& value) {
  boost::json::object object;
  object.reserve(2);
  object.emplace("sessionId", value.session_id);
  object.emplace("pid", std::uint64_t{value.pid});
  return write_object(object);
}

std::string to_json(const StopResult& value) {
  boost::json::object object;
  object.reserve(3);
  object.emplace("sessionId", value.session_id);
  object.emplace("stopped", value.stopped);
  // An absent reason leaves the member out, as in {"sessionId":"s","stopped":false}, rather than
  // writing a null.
  if (value.reason) object.emplace("reason", *value.reason);
  return write_object(object);
}

std::string to_json(const ApiError& value) {
  boost::json::object object;
  object.reserve(3);
  object.emplace("code", value.code);
  object.emplace("message", value.message);
  // The OS error nests under details, as in {"code":…,"message":…,"details":{"osError":5}}.
  if (value.os_error) object.emplace("details", boost::json::object{{"osError", std::int64_t{*value.os_error}}});
  return write_object(object);
}

void append_json_string(std::string& out, std::string_view text) {
  // The serialized JSON string includes its quotes: the text a"b appends "a\"b".
  out += boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

Reply json_response(std::uint16_t status, const CoreStarted& body) {
  return make_reply(status, JSON_TYPE, to_json(body));
}

Reply json_response(std::uint16_t status, const StopResult& body) {
  return make_reply(status, JSON_TYPE, to_json(body));
}

Reply error_response(const ApiError& error) { return make_reply(error.status, JSON_TYPE, to_json(error)); }

Reply text_response(std::uint16_t status, std::string text) {
  return make_reply(status, TEXT_TYPE, std::move(text));
}

Reply with_protocol_header(Reply reply) {
  // Any existing copy, in any letter case, is removed first, so the reply ends up with exactly one
  // protocol header.
  std::erase_if(reply.headers, [](const auto& header) { return ascii_iequals(header.first, HELPER_PROTOCOL_HEADER); });
  reply.headers.emplace_back(HELPER_PROTOCOL_HEADER, HELPER_PROTOCOL_VERSION);
  return reply;
}

Reply ping_text_response(const PingReply& reply) {
  // Any kind other than HelperPath answers 409, still with a text body and the protocol header.
  const std::uint16_t status = reply.kind == PingReply::Kind::HelperPath ? 200 : 409;
  return with_protocol_header(text_response(status, reply.text));
}

Reply logs_response(std::string text) {
  Reply reply = text_response(200, std::move(text));
  // Appended after Content-Type, into the room reserved in make_reply.
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace tessarn::hub
