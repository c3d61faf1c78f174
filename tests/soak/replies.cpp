/*
 * Builds the requests the soak sends to the helper and judges each reply against the exact status,
 * body and headers its request allows. Each builder stamps a Request with an Ask. check_reply
 * switches on that Ask to list the acceptable status and body pairs, then checks Content-Type, the
 * protocol header and Date, and for logs also Cache-Control and every line. Log lines are matched
 * against a TokenBook shared with the caller, so a token must be added before logs carrying it are
 * checked. Ids draws session IDs and tokens from a seeded generator, so one seed repeats the same
 * sequence.
 */
#include "replies.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace tessarn::soak {

namespace {

constexpr std::string_view ADDRESS_PREFIX = R"(\\.\pipe\TessarnCore_)";
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view MISMATCH_LINE = "Helper ping rejected a Core SHA256 mismatch";

// An empty view passes, because all_of over nothing is true; check_log_line therefore tests
// emptiness separately.
bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Unlike is_lower_hex, this rejects the empty string, so " grandchild " with no number after it
// fails.
bool is_decimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Escapes only quotes and backslashes. For example, the pipe address
// `\\.\pipe\TessarnCore_<token>` becomes `"\\\\.\\pipe\\TessarnCore_<token>"`.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Code and message are pasted in unescaped; every caller passes fixed text.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("})";
}

// `tail` is raw JSON members without braces, e.g. `"stopped":true`, so the result is
// `{"sessionId":"<s>","stopped":true}`.
std::string stop_body(const std::string& session, std::string_view tail) {
  return R"({"sessionId":")" + session + R"(",)" + std::string(tail) + "}";
}

// `{"sessionId":"<session>","pid":<n>}` with n a positive number without leading zeros.
bool is_started_body(std::string_view body, const std::string& session) {
  // The body must begin with this exact text, so a reply naming another session fails here.
  const std::string head = R"({"sessionId":")" + session + R"(","pid":)";
  if (!body.starts_with(head) || !body.ends_with('}')) return false;
  // Because the body starts with `head` and ends with '}', it is longer than `head`, so this
  // length cannot underflow. For `...,"pid":4242}` the slice is "4242".
  const std::string_view pid = body.substr(head.size(), body.size() - head.size() - 1);
  // "0" and "042" fail on the leading zero, and at most ten digits are allowed.
  return is_decimal(pid) && pid.front() != '0' && pid.size() <= 10;
}

// Keeps the first 200 bytes and marks a cut with "...", so a 64 KiB logs line does not fill a
// problem report.
std::string shorten(std::string_view text) {
  constexpr std::size_t limit = 200;
  std::string out(text.substr(0, limit));
  if (text.size() > limit) out += "...";
  return out;
}

// Returns the first problem found, or empty. Order matters: UTF-8 is checked over the whole text
// before any line, and the line count only after every line passed.
std::string check_logs_body(std::string_view body, const TokenBook& tokens) {
  if (!is_valid_utf8(body)) return "logs text is not UTF-8";
  // An empty logs text has no lines and passes; "x\n" yields a final empty line that
  // check_log_line refuses.
  if (body.empty()) return {};
  std::size_t lines = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = body.find('\n', start);
    // With no newline left, npos as the length takes the rest of the text as the last line.
    const std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
    ++lines;
    if (std::string problem = check_log_line(line, tokens); !problem.empty()) return problem;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // With LOG_CAPACITY 100, 100 lines pass and 101 fail.
  if (lines > LOG_CAPACITY) return "logs text has " + std::to_string(lines) + " lines";
  return {};
}

Request make_request(Ask ask, std::string method, std::string target, std::string body = {}, std::string session = {},
                     std::string token = {}) {
  Request request;
  request.ask = ask;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  request.session = std::move(session);
  request.token = std::move(token);
  return request;
}

// One acceptable reply: its status, its exact body, and the outcome label reported when it
// matches.
struct Expected {
  unsigned status;
  std::string body;
  std::string outcome;
};

}  // namespace

// Names match exactly, so callers pass lower-case names, as Reply stores them.
std::size_t Reply::count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(headers, [&](const auto& h) { return h.first == name; }));
}

// Returns the first value only; an absent header gives the empty string, which never equals an
// expected value.
std::string Reply::value(std::string_view name) const {
  const auto found = std::ranges::find_if(headers, [&](const auto& h) { return h.first == name; });
  return found == headers.end() ? std::string() : found->second;
}

// The two characters returned open every token that Ids::token makes, and check_log_line reads
// them back to pick the expected line shape.
std::string_view script_code(Script script) {
  switch (script) {
    case Script::Idle:
      return "00";
    case Script::GrandchildIdle:
      return "04";
    case Script::GrandchildExit:
      return "07";
    case Script::ExitAtOnce:
      return "06";
    case Script::Crash:
      return "09";
    case Script::Flood:
      return "0a";
    case Script::ExitLater:
      return "0b";
  }
  // Reached only by an enum value outside the listed scripts.
  return "00";
}

void TokenBook::add(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}

bool TokenBook::issued(std::string_view token) const {
  std::lock_guard lock(mutex_);
  return tokens_.contains(token);
}

// The set's transparent comparator allows lookup by string_view. Any issued token that starts with
// `partial` sorts at or after it, and no shorter non-matching string sorts between them, so only
// the first element at or after `partial` needs checking.
bool TokenBook::begins_issued(std::string_view partial) const {
  std::lock_guard lock(mutex_);
  const auto next = tokens_.lower_bound(partial);
  return next != tokens_.end() && std::string_view(*next).starts_with(partial);
}

// `random_() % 16` picks each of `length` lower-case hex digits from the seeded 64-bit generator.
std::string Ids::hex(std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(length, '0');
  for (char& c : out) c = digits[random_() % 16];
  return out;
}

// Two code characters plus 30 random ones make the 32 characters check_log_line takes as a token.
std::string Ids::token(Script script) { return std::string(script_code(script)) + hex(30); }

std::string core_address(std::string_view token) { return std::string(ADDRESS_PREFIX) + std::string(token); }

// PingMismatch sends 64 zeros, a well-formed digest that differs from `digest`. Any Ask other than
// the two good forms yields a query-less request labelled PingMalformed.
Request ping_request(Ask ask, std::string_view digest) {
  switch (ask) {
    case Ask::PingGood:
      return make_request(ask, "GET", "/ping?coreSha256=" + std::string(digest));
    case Ask::PingMismatch:
      return make_request(ask, "GET", "/ping?coreSha256=" + std::string(64, '0'));
    default:
      return make_request(Ask::PingMalformed, "GET", "/ping");
  }
}

Request logs_request() { return make_request(Ask::Logs, "GET", "/logs"); }

// The session and token are stored on the request, so check_reply can match the reply's sessionId
// against the session.
Request start_request(const std::string& session, const std::string& token) {
  return make_request(Ask::Start, "POST", "/start",
                      R"({"address":)" + json_string(core_address(token)) + R"(,"sessionId":")" + session + R"("})",
                      session, token);
}

// The same request serves StopOwn and StopOther; only `ask` decides which replies check_reply
// allows.
Request stop_request(Ask ask, const std::string& session) {
  return make_request(ask, "POST", "/stop", R"({"sessionId":")" + session + R"("})", session);
}

// Each case breaks one rule of a valid request: a pipe name with another prefix, an address that
// is a number with no sessionId, or a session ID upper-cased so any hex letters become A–F. Any
// other Ask yields GET /status labelled NotFound.
Request refused_request(Ask ask, const std::string& session) {
  switch (ask) {
    case Ask::StartBadAddress:
      return make_request(
          ask, "POST", "/start",
          R"({"address":)" + json_string(R"(\\.\pipe\Other_)" + session) + R"(,"sessionId":")" + session + R"("})",
          session);
    case Ask::StartMalformedBody:
      return make_request(ask, "POST", "/start", R"({"address":1})");
    case Ask::StopMalformed: {
      std::string upper = session;
      // The cast to unsigned char keeps toupper's argument in range for bytes above 127.
      std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return make_request(ask, "POST", "/stop", R"({"sessionId":")" + upper + R"("})");
    }
    case Ask::WrongMethod:
      return make_request(ask, "GET", "/start");
    default:
      return make_request(Ask::NotFound, "GET", "/status");
  }
}

// Checks run in this order: the 64 KiB limit, the helper's one exact line, short lines as token
// beginnings, then the 32-character token and its script's tail. A token whose script has no
// branch below, such as ExitAtOnce, leaves `right` false, so every such line is refused.
std::string check_log_line(std::string_view line, const TokenBook& tokens) {
  if (line.size() > LOG_LINE_LIMIT) return "logs line of " + std::to_string(line.size()) + " bytes";
  if (line == MISMATCH_LINE) return {};
  const std::string unexpected = "unexpected logs line: " + shorten(line);
  if (line.size() < 32) {
    // All that a Core killed in the middle of its first long line had written.
    return is_lower_hex(line) && !line.empty() && tokens.begins_issued(line) ? std::string() : unexpected;
  }
  const std::string_view token = line.substr(0, 32);
  if (!is_lower_hex(token) || !tokens.issued(token)) return unexpected;
  const std::string_view rest = line.substr(32);
  const std::string_view script = token.substr(0, 2);
  bool right = false;
  if (script == script_code(Script::Idle)) {
    right = rest == " idle";
  } else if (script == script_code(Script::GrandchildIdle) || script == script_code(Script::GrandchildExit)) {
    // 12 is the length of " grandchild "; the rest must be a non-empty decimal number.
    right = rest.starts_with(" grandchild ") && is_decimal(rest.substr(12));
  } else if (script == script_code(Script::Crash)) {
    right = rest == " crash";
  } else if (script == script_code(Script::ExitLater)) {
    right = rest == " exit";
  } else if (script == script_code(Script::Flood)) {
    // " flood <n>", every 64th followed by a blank and "x"s; a Core killed
    // while writing a long line leaves a beginning of it, and the helper
    // keeps the first 64 KiB of a longer one.
    constexpr std::string_view word = " flood ";
    // A rest of up to seven characters must itself begin " flood ", so a bare token, " flo" or "
    // flood " passes.
    if (rest.size() <= word.size()) {
      right = word.starts_with(rest);
    } else if (rest.starts_with(word)) {
      const std::string_view tail = rest.substr(word.size());
      // Worked example: " flood 63 xxx" gives tail "63 xxx", digits 2 and filler "xxx". For "
      // flood 12x" there is no space, so digits is 3, the filler is empty, and "12x" fails
      // is_decimal.
      const std::size_t digits = std::min(tail.find(' '), tail.size());
      const std::string_view filler = tail.substr(std::min(digits + 1, tail.size()));
      right = is_decimal(tail.substr(0, digits)) && std::ranges::all_of(filler, [](char c) { return c == 'x'; });
    }
  }
  return right ? std::string() : unexpected;
}

Verdict check_reply(const Request& request, const Reply& reply, const Expectations& expect, const TokenBook& tokens) {
  // Only ping replies must carry the protocol header; every other reply must lack it.
  const bool ping =
      request.ask == Ask::PingGood || request.ask == Ask::PingMismatch || request.ask == Ask::PingMalformed;
  std::vector<Expected> allowed;
  std::string_view type = JSON_TYPE;
  const std::string& s = request.session;
  switch (request.ask) {
    case Ask::PingGood:
      // A good ping answers with the helper's executable path as plain text, not JSON.
      allowed = {{200, expect.helper_path, "ping 200"}};
      type = TEXT_TYPE;
      break;
    case Ask::PingMismatch:
      allowed = {{409, error_body("coreSha256Mismatch", "Core SHA256 mismatch"), "ping 409 mismatch"}};
      break;
    case Ask::PingMalformed:
      allowed = {{400, error_body("invalidRequest", "invalid ping query"), "ping 400"}};
      break;
    case Ask::Logs:
      // The logs body always matches itself, so only status 200 is compared here; the text itself
      // is judged by check_logs_body further down.
      allowed = {{200, reply.body, "logs 200"}};
      type = TEXT_TYPE;
      break;
    case Ask::Start:
      // Anything else is a failed start: well formed, perhaps, but no
      // failure has a cause here.
      allowed = {{200, is_started_body(reply.body, s) ? reply.body : std::string("(start reply)"), "start 200"}};
      break;
    case Ask::StartBadAddress:
      allowed = {{400, error_body("invalidRequest", "invalid Core address"), "start 400 address"}};
      break;
    case Ask::StartMalformedBody:
      allowed = {{400, error_body("invalidRequest", "invalid JSON request body"), "start 400 body"}};
      break;
    case Ask::StopOwn:
      allowed = {{200, stop_body(s, R"("stopped":true)"), "stop 200 stopped"}};
      // A stop of the client's own session can also find it already ended or replaced, so StopOwn
      // accepts all three replies and StopOther only the last two.
      [[fallthrough]];
    case Ask::StopOther:
      // Nobody started the other session, so its stop can end nothing.
      allowed.push_back({200, stop_body(s, R"("stopped":false,"reason":"notRunning")"), "stop 200 notRunning"});
      allowed.push_back({409, stop_body(s, R"("stopped":false,"reason":"sessionMismatch")"), "stop 409 mismatch"});
      break;
    case Ask::StopMalformed:
      allowed = {{400, error_body("invalidRequest", "invalid Core session ID"), "stop 400"}};
      break;
    case Ask::NotFound:
      allowed = {{404, error_body("notFound", "Helper endpoint not found"), "404"}};
      break;
    case Ask::WrongMethod:
      allowed = {{405, error_body("invalidRequest", "Helper endpoint does not accept this method"), "405"}};
      break;
  }

  // Failures are counted under route and status with the query dropped, e.g. "GET /ping 500
  // (wrong)".
  const std::string wrong = request.method + " " + request.target.substr(0, request.target.find('?')) + " " +
                            std::to_string(reply.status) + " (wrong)";
  const auto found = std::ranges::find_if(
      allowed, [&](const Expected& e) { return e.status == reply.status && e.body == reply.body; });
  if (found == allowed.end()) {
    return {wrong, request.method + " " + request.target + ": status " + std::to_string(reply.status) + ", body '" +
                       shorten(reply.body) + "'"};
  }
  const auto fail = [&](std::string problem) {
    return Verdict{wrong, request.method + " " + request.target + ": " + std::move(problem)};
  };
  // A second Content-Type fails even when both values are right.
  if (reply.count("content-type") != 1 || reply.value("content-type") != type) {
    return fail("Content-Type '" + reply.value("content-type") + "', expected '" + std::string(type) + "'");
  }
  if (ping && (reply.count("x-tessarn-helper-protocol") != 1 || reply.value("x-tessarn-helper-protocol") != "6")) {
    return fail("no x-tessarn-helper-protocol: 6");
  }
  if (!ping && reply.count("x-tessarn-helper-protocol") != 0) return fail("an x-tessarn-helper-protocol header");
  // Only HTTP/1.1 replies must carry exactly one Date header; HTTP/2 replies are not checked for
  // it.
  if (reply.protocol == Protocol::Http1 && reply.count("date") != 1) return fail("no Date header");
  if (request.ask == Ask::Logs) {
    // Only the first Cache-Control value is read.
    if (reply.value("cache-control") != "no-store") return fail("Cache-Control '" + reply.value("cache-control") + "'");
    if (std::string problem = check_logs_body(reply.body, tokens); !problem.empty()) return fail(std::move(problem));
  }
  // A reply that passes every check reports the outcome label of its match and an empty problem.
  return {found->outcome, {}};
}

}  // namespace tessarn::soak
