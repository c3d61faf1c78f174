/*
 * Holds the request-head rules both protocols share. It formats the HTTP date once per second per
 * thread and appends numbers. It maps lower-case field names to the few fields that are read. A
 * HeadReader gathers those fields into one Request, rejecting conflicting repeats, and can rewrite
 * an absolute-form target into host plus path. It also builds the fixed text replies for protocol
 * errors.
 */
#include "service/hub/transport/request_head.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/text.hpp"

namespace tessarn::hub::http {

namespace {

void append_two_digits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// The first value is stored as is; each later one is appended after ", ", so "a" then "b" gives
// "a, b".
void join(std::optional<std::string>& field, std::string_view value) {
  if (field) {
    field->append(", ").append(value);
  } else {
    field.emplace(value);
  }
}

}  // namespace

std::string_view current_http_date() {
  // One formatting per second and thread; replies within it share the text.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 29> text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    char* p = text.data();
    // The modulo keeps the index inside the seven-name table.
    std::memcpy(p, DAYS[tm.tm_wday % 7], 3);
    p[3] = ',';
    p[4] = ' ';
    append_two_digits(p + 5, tm.tm_mday);
    p[7] = ' ';
    std::memcpy(p + 8, MONTHS[tm.tm_mon % 12], 3);
    p[11] = ' ';
    // The modulo keeps the year within the four digit slots; a five-digit year keeps only its last
    // four.
    const int year = (tm.tm_year + 1900) % 10000;
    append_two_digits(p + 12, year / 100);
    append_two_digits(p + 14, year % 100);
    p[16] = ' ';
    append_two_digits(p + 17, tm.tm_hour);
    p[19] = ':';
    append_two_digits(p + 20, tm.tm_min);
    p[22] = ':';
    append_two_digits(p + 23, tm.tm_sec);
    std::memcpy(p + 25, " GMT", 4);
    cached_second = now;
  }
  return {text.data(), text.size()};
}

void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits;
  // 24 chars hold the 20 digits of the largest uint64 value, so to_chars cannot run out of room
  // here.
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The match is exact, so the caller must pass the name already lower-cased.
HeadField head_field(std::string_view lower_name) {
  if (lower_name == ":authority") return HeadField::Authority;
  if (lower_name == "host") return HeadField::Host;
  if (lower_name == "content-type") return HeadField::ContentType;
  if (lower_name == "origin") return HeadField::Origin;
  if (lower_name == "sec-fetch-site") return HeadField::SecFetchSite;
  return HeadField::Other;
}

bool HeadReader::add(HeadField field, std::string_view value) {
  Request& request = request_;
  switch (field) {
    case HeadField::Other:
      return true;
    case HeadField::Authority:
      // :authority replaces any earlier host without a repeat check; a later Host must then equal
      // it exactly.
      request.host.emplace(value);
      return true;
    case HeadField::Host:
      // HTTP/2 carries pseudo-headers first, so :authority is known by now.
      if (host_field_ || (request.host && *request.host != value)) return false;
      host_field_ = true;
      request.host.emplace(value);
      return true;
    case HeadField::ContentType:
      // A second Content-Type fails even when it repeats the same value.
      if (request.content_type) return false;
      request.content_type.emplace(value);
      return true;
    case HeadField::Origin:
      join(request.origin, value);
      return true;
    case HeadField::SecFetchSite:
      join(request.sec_fetch_site, value);
      return true;
  }
  return true;
}

bool HeadReader::take_absolute_target() {
  Request& request = request_;
  const std::string_view target = request.target;
  const std::size_t separator = target.find("://");
  // An origin-form target ("/logs") or one without "://" is left as it is.
  if (target.starts_with('/') || separator == std::string_view::npos) return true;
  const std::string_view scheme = target.substr(0, separator);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return false;
  const std::string_view rest = target.substr(separator + 3);
  // The authority ends at the first '/', '?' or '#'.
  const std::size_t path_at = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, path_at);
  // No userinfo: it has no place in a request target.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string path(path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at));
  if (path.empty() || path.front() != '/') path.insert(0, 1, '/');
  request.host.emplace(authority);
  request.target = std::move(path);
  return true;
}

Reply protocol_error_reply(std::uint16_t status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  switch (status) {
    case 408:
      reply.body = "request timed out";
      break;
    case 413:
      reply.body = "request body too large";
      break;
    case 431:
      reply.body = "request head too large";
      break;
    case 505:
      reply.body = "HTTP version not supported";
      break;
    // Any status not listed, 400 included, gets the malformed-request text.
    default:
      reply.body = "malformed HTTP request";
      break;
  }
  return reply;
}

}  // namespace tessarn::hub::http
