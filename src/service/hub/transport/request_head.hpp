// The rules both protocols apply to a request head: which fields are read
// and how repeats are treated, the limits, the HTTP layer's own replies, and
// the date on every reply. Http1Session and Http2Session both call these, so
// that a rule changes in one place and both fuzzers exercise it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/api/replies.hpp"
#include "service/hub/api/routes.hpp"

namespace tessarn::hub::http {

// The request head (HTTP/2: the header list, as SETTINGS_MAX_HEADER_LIST_SIZE
// counts it) and the body; chunk extensions count against the body, trailers
// against the head.
inline constexpr std::size_t MAX_REQUEST_HEAD = 16 * 1024;
inline constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024;

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"). The
// text is this thread's and stays valid until its next call.
std::string_view current_http_date();
inline void append_http_date(std::string& out) { out.append(current_http_date()); }

void append_number(std::string& out, std::uint64_t value);

// The head fields the routes and the caller check read.
enum class HeadField : std::uint8_t {
  Other,
  Authority,  // HTTP/2's :authority
  Host,
  ContentType,
  Origin,
  SecFetchSite,
};

// By a lower-case name, as HTTP/2 carries them.
HeadField head_field(std::string_view lower_name);

// Collects the read fields of one head into its Request.
class HeadReader {
 public:
  explicit HeadReader(Request& request) : request_(request) {}

  // False: the head is malformed (400): a second Content-Type leaves the
  // route nothing sound to check, and a second Host, or a host that names
  // another authority than :authority, leaves no sound caller check.
  // Repeated Origin and Sec-Fetch-Site lines are joined with ", ", as HTTP
  // joins repeated fields.
  [[nodiscard]] bool add(HeadField field, std::string_view value);

  // An absolute-form target ("http://127.0.0.1:47990/logs"): its authority
  // is the request's Host, whatever a Host line said, and the rest is the
  // target. False: the target is absolute and malformed (400).
  [[nodiscard]] bool take_absolute_target();

 private:
  Request& request_;
  bool host_field_ = false;
};

// The HTTP layer's own reply: text/plain with the reason the request was not
// read through (400, 408, 413, 431, 505).
Reply protocol_error_reply(std::uint16_t status);

}  // namespace tessarn::hub::http
