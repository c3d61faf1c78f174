// What a connection waits for, and how long it may wait: the one place where
// the time limits of both protocols are set and combined.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessarn::hub::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

// No deadline: the server itself is at work.
inline constexpr TimePoint NO_DEADLINE = TimePoint::max();

// The whole request head, from its first byte (from the accept, for a new
// connection): a client that drips a head never holds the connection longer.
inline constexpr auto REQUEST_HEAD_TIMEOUT = 20s;
// A persistent HTTP/1 connection between requests, or an HTTP/2 connection
// with no open stream, from the moment it became idle.
inline constexpr auto IDLE_TIMEOUT = 60s;
// Longest pause while a body arrives or while the client takes a reply.
inline constexpr auto TRANSFER_TIMEOUT = 20s;
// A body must keep up MIN_BODY_RATE on average once BODY_RATE_GRACE has
// passed since its head: a byte every few seconds is not a client at work.
// 64 KiB, the largest body, may take 69 s at that rate.
inline constexpr std::size_t MIN_BODY_RATE = 1024;  // bytes per second
inline constexpr auto BODY_RATE_GRACE = 5s;
// After the last bytes sent: how long the client's leftovers are read and
// dropped so that the close does not reset the connection under them.
inline constexpr auto LINGER_TIMEOUT = 2s;
inline constexpr std::size_t LINGER_LIMIT = 64 * 1024;
// Grace for the PING answer between the HTTP/2 shutdown notice and the final GOAWAY.
inline constexpr auto GOAWAY_GRACE = 1s;
// A stop lets a request that is still arriving complete within this grace;
// every other wait on a client ends by then too.
inline constexpr auto STOP_GRACE = 3s;
// A wait on a client that begins late in a stop (a reply to an operation
// that outlasted the grace, its linger) still gets this long.
inline constexpr auto STOP_LAST_WAIT = 1s;

// What a connection holds its socket for. The deadline logic, the drain and
// the shedding under descriptor pressure all read it; for HTTP/2 it is the
// most demanding state among the open streams.
enum class ConnectionState : std::uint8_t {
  Idle,           // between two requests; nothing of the next one received
  AwaitingHead,   // new, or a request head begun and not yet whole
  ReceivingBody,  // a head is whole and its body is arriving
  Dispatched,     // a request is with the routes or a blocking worker: no deadline
  Replying,       // reply bytes wait for the client to take them
  Lingering,      // the last bytes are sent; the client's leftovers are dropped
  Closed,
};

// Shed under descriptor pressure, in this order; the rest never are.
constexpr std::optional<int> shed_rank(ConnectionState state) {
  switch (state) {
    case ConnectionState::Idle:
      return 0;
    case ConnectionState::AwaitingHead:
      return 1;
    case ConnectionState::ReceivingBody:
      return 2;
    default:
      return std::nullopt;
  }
}

// The body of one request against its pace: a pause longer than
// TRANSFER_TIMEOUT, or falling behind MIN_BODY_RATE, ends it.
struct BodyPace {
  TimePoint started{};        // the head became whole
  TimePoint last_progress{};  // bytes arrived last
  std::size_t received = 0;

  void start(TimePoint now) { started = last_progress = now; }
  void progress(std::size_t bytes, TimePoint now) {
    received += bytes;
    if (bytes != 0) last_progress = now;
  }
  TimePoint deadline() const {
    const auto earned = std::chrono::milliseconds(received * 1000 / MIN_BODY_RATE);
    return std::min(last_progress + TRANSFER_TIMEOUT, started + BODY_RATE_GRACE + earned);
  }
};

// The stop, as the deadlines of one connection see it: from its start, every
// wait on the client is cut to what is left of the grace, and a wait that
// begins later gets STOP_LAST_WAIT.
class StopBound {
 public:
  void begin(TimePoint now) {
    if (!grace_end_) grace_end_ = now + STOP_GRACE;
  }
  bool begun() const { return grace_end_.has_value(); }
  // `usual`: the wait's own deadline; `since`: when the wait began.
  TimePoint apply(TimePoint usual, TimePoint since) const {
    if (!grace_end_ || usual == NO_DEADLINE) return usual;
    return std::min(usual, std::max(*grace_end_, since + STOP_LAST_WAIT));
  }

 private:
  std::optional<TimePoint> grace_end_;
};

}  // namespace tessarn::hub::detail
