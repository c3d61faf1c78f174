// The soak's clients: many HTTP/1.1 and HTTP/2 (prior knowledge) connections
// sending a weighted mix of ping, logs, start and stop requests with every
// reply checked, and rude clients that go away in the middle of a request
// head, a body, or before their reply. The controller pauses them all at
// quiet points and tells them when the helper goes down and comes back, so
// that only a failure while the helper was meant to answer counts as an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "replies.hpp"

namespace tessarn::soak {

inline constexpr std::uint16_t HELPER_PORT = 47990;

// Why an exchange got no reply.
enum class Failure {
  Refused,    // no connection
  Closed,     // closed or reset before any of the reply came; an HTTP/2 stream reset or refused
  Timeout,    // no reply within the reply timeout
  Malformed,  // not HTTP, or cut off in the middle
};

struct Failed {
  Failure kind;
  std::string detail;
};

// One request and reply on a fresh connection, for the controller's probes.
std::expected<Reply, Failed> exchange_once(Protocol protocol, const Request& request,
                                           std::chrono::milliseconds timeout);

struct TrafficOptions {
  unsigned http1_connections = 24;
  unsigned http2_connections = 8;
  unsigned http2_streams = 4;  // in flight on each HTTP/2 connection
  unsigned rude_clients = 3;
  unsigned threads = 2;
  std::chrono::milliseconds think{4};             // at most, between two requests of a client
  std::chrono::milliseconds start_interval{100};  // at least, between two starts of all clients
  std::chrono::milliseconds reply_timeout{30000};
  std::string core_sha256;
  Expectations expect;
  std::uint64_t seed = 1;
};

class Traffic {
 public:
  Traffic(TrafficOptions options, TokenBook& tokens);
  ~Traffic();
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  void begin();
  // Returns once every client has finished what it had under way and closed
  // its connection; false when one has not within the reply timeout.
  bool pause();
  void resume();
  // From now on a request without a reply may be the stop's doing.
  void helper_going_down();
  // A new helper life answers; clients connect again.
  void helper_up();
  void end();

  struct Figures {
    std::uint64_t requests[2] = {0, 0};  // by protocol, sent with a reply expected
    std::uint64_t replies = 0;           // well formed and right
    std::uint64_t wrong = 0;             // a reply that the request must not get
    std::uint64_t failed = 0;            // no reply while the helper was meant to answer
    std::uint64_t interrupted = 0;       // no reply because the helper was going down
    std::uint64_t rude = 0;              // requests broken off on purpose
    std::uint64_t starts = 0;            // Cores started, by all clients
    std::map<std::string, std::uint64_t> outcomes;
  };
  Figures figures() const;
  // Wrong replies and requests without a reply while the helper was meant to answer.
  std::uint64_t errors() const;
  std::vector<std::string> problems() const;
  // Writes the first replies of each kind, as check_replies.mjs reads them.
  void save_samples(const std::filesystem::path& directory) const;

  struct Shared;

 private:
  TrafficOptions options_;
  std::shared_ptr<Shared> shared_;
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
};

}  // namespace tessarn::soak
