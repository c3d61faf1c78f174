// Cleartext HTTP/2 (prior knowledge) on one connection, without sockets: an
// nghttp2 server session that consumes received bytes and produces bytes to
// send. The connection task drives it from the socket; tests and the fuzzer
// drive it from buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/hub/api/replies.hpp"
#include "service/hub/api/routes.hpp"
#include "service/hub/transport/deadlines.hpp"

struct nghttp2_session;

namespace tessarn::hub::http {

inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint32_t HTTP2_MAX_CONCURRENT_STREAMS = 100;

class Http2Session {
 public:
  using NowFunction = std::function<detail::TimePoint()>;

  // Queues the server's SETTINGS. `now` times the streams' waits on the client.
  explicit Http2Session(NowFunction now = detail::Clock::now);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds received bytes, the client preface first. False: the connection
  // is beyond repair (a protocol error, answered with GOAWAY); send what
  // produce() still gives, then close. No request is handed out after that.
  bool receive(std::string_view bytes);

  // Requests completed since the last call, by stream ID.
  std::vector<std::pair<std::int32_t, Request>> take_requests();

  // Answers a stream; ignored when the stream has ended meanwhile.
  void reply(std::int32_t stream_id, Reply reply);

  // Appends frames to `out` until it holds at least `limit` bytes or nothing
  // more is due. False: the session failed; close the connection.
  bool produce(std::string& out, std::size_t limit);

  bool want_read() const;
  bool want_write() const;
  // Neither side has anything more to say: the connection may close.
  bool finished() const { return !want_read() && !want_write(); }
  // Streams opened by the client and not yet closed.
  std::size_t open_streams() const { return streams_.size(); }

  // What the open streams wait for: the most demanding of their states
  // (Dispatched before Replying before ReceivingBody before AwaitingHead),
  // Idle when there is none.
  detail::ConnectionState state() const;
  // The soonest deadline of a stream that waits on the client (its head, its
  // body's pace, the taking of its reply), bounded by `stop`; NO_DEADLINE
  // when none does.
  detail::TimePoint next_deadline(const detail::StopBound& stop) const;
  // Resets (RST_STREAM CANCEL) every stream whose deadline has passed at
  // `now`; returns how many.
  std::size_t expire(detail::TimePoint now, const detail::StopBound& stop);

  // Graceful end: announces that no new streams will be taken, then, once
  // the client has answered a PING (about one round trip), the final GOAWAY
  // naming the last stream processed. Open streams still finish.
  void begin_shutdown();
  // Sends the final GOAWAY now if it has not gone out yet.
  void finish_shutdown();
  bool shutting_down() const { return shutdown_begun_; }

 private:
  struct Stream;
  friend struct Http2Callbacks;

  Stream* find(std::int32_t stream_id);
  detail::TimePoint deadline_of(const Stream& stream, const detail::StopBound& stop) const;
  // Answers the stream with `status` from the HTTP layer; its input is dropped.
  void refuse(std::int32_t stream_id, Stream& stream, std::uint16_t status);
  // For the header of every HEADERS frame: whether it would open a stream
  // whose identifier is below one the client opened before.
  bool opens_stream_out_of_order(std::int32_t stream_id);

  NowFunction now_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::pair<std::int32_t, Request>> ready_;
  // Streams refused by the HTTP layer itself, with the status to answer.
  std::vector<std::pair<std::int32_t, std::uint16_t>> refused_;
  // The highest stream the client opened, and the identifiers below it that
  // it skipped (inclusive ranges, in rising order). -1 before the first, so
  // that a first stream above 1 leaves 1 in a gap.
  std::int32_t highest_stream_ = -1;
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_;
  static constexpr std::size_t MAX_SKIPPED_RANGES = 256;
  bool shutdown_begun_ = false;
  bool final_goaway_sent_ = false;
  bool broken_ = false;
};

}  // namespace tessarn::hub::http
