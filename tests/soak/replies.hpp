// What the soak asks the helper and what each answer must look like: the
// status and body shape per route, the protocol header on ping replies only,
// and the logs text line by line against the Core tokens the soak handed out.
#pragma once

#include <cstddef>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarn::soak {

enum class Protocol { Http1, Http2 };

// What a request asks for, which decides the replies it may get.
enum class Ask {
  PingGood,       // the built-in digest
  PingMismatch,   // another well-formed digest
  PingMalformed,  // no coreSha256 in the query
  Logs,
  Start,               // a valid address and session
  StartBadAddress,     // an address outside the pipe pattern
  StartMalformedBody,  // no JSON object of the two strings
  StopOwn,             // the session the client started last
  StopOther,           // a fresh session nobody started
  StopMalformed,       // a session ID that is no 32 lower-case hex characters
  NotFound,
  WrongMethod,
};

struct Request {
  Ask ask = Ask::Logs;
  std::string method;
  std::string target;
  std::string body;     // JSON, sent with Content-Type application/json
  std::string session;  // the session a start or stop names
  std::string token;    // the address token of a start
};

struct Reply {
  Protocol protocol = Protocol::Http1;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // How many times the header appears, and its first value.
  std::size_t count(std::string_view name) const;
  std::string value(std::string_view name) const;
};

// The scripts of the stand-in Core that the soak starts; the first two hex
// characters of the address token choose one.
enum class Script { Idle, GrandchildIdle, GrandchildExit, ExitAtOnce, Crash, Flood, ExitLater };
std::string_view script_code(Script script);

// Every token the soak has put in a start request. A logs line from a Core
// must begin with one of them and go on as that token's script writes.
class TokenBook {
 public:
  void add(const std::string& token);
  bool issued(std::string_view token) const;
  // Whether `partial` is the beginning of an issued token: a Core killed in
  // the middle of a long line leaves what it had written as the last line.
  bool begins_issued(std::string_view partial) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> tokens_;
};

// Fresh session IDs and address tokens.
class Ids {
 public:
  explicit Ids(std::uint64_t seed) : random_(seed) {}
  std::string hex(std::size_t length);
  std::string session() { return hex(32); }
  // The script's code, a delay digit, then random hex characters.
  std::string token(Script script);

 private:
  std::mt19937_64 random_;
};

std::string core_address(std::string_view token);

// The requests, one builder per kind.
Request ping_request(Ask ask, std::string_view digest);
Request logs_request();
Request start_request(const std::string& session, const std::string& token);
Request stop_request(Ask ask, const std::string& session);
Request refused_request(Ask ask, const std::string& session);

struct Expectations {
  std::string helper_path;  // the ping body: the helper's own executable
};

struct Verdict {
  std::string outcome;  // route, status and kind, for the figures: "stop 409 sessionMismatch"
  std::string problem;  // empty when the reply is what the request must get
};

// Checks one reply against its request; the logs text against the tokens.
Verdict check_reply(const Request& request, const Reply& reply, const Expectations& expect, const TokenBook& tokens);

// The problem with one line of the logs text, or empty.
std::string check_log_line(std::string_view line, const TokenBook& tokens);

inline constexpr std::size_t LOG_CAPACITY = 100;
inline constexpr std::size_t LOG_LINE_LIMIT = 64 * 1024;

}  // namespace tessarn::soak
