#include "service/hub/transport/http2.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <new>

#include <boost/container/small_vector.hpp>
#include <nghttp2/nghttp2.h>

#include "base/text.hpp"
#include "service/hub/transport/request_head.hpp"

namespace tessarn::hub::http {

namespace {

// Opaque data of the PING that measures the round trip before the final GOAWAY.
constexpr std::array<std::uint8_t, 8> DRAIN_PING = {'t', 'e', 's', 's', 'd', 'r', 'a', 'i'};

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string number_text(std::uint64_t value) {
  std::string text;
  append_number(text, value);
  return text;
}

// Headers that have no meaning in HTTP/2 and make a peer reset the stream.
bool is_connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

}  // namespace

struct Http2Session::Stream {
  // What the stream waits for, in the order of a request's life.
  enum class Phase : std::uint8_t { Head, Body, Dispatched, Replying };

  explicit Stream(detail::TimePoint now) : since(now) {}

  Phase phase = Phase::Head;
  detail::TimePoint since;   // the phase began
  detail::BodyPace pace;     // Body
  detail::TimePoint reply_progress{};  // Replying: reply bytes last left
  bool expired = false;      // reset for a missed deadline; closes once the reset is sent
  Request request;
  HeadReader reader{request};
  std::size_t header_bytes = 0;
  bool head = false;
  bool refused = false;     // no more of its input is taken
  bool dispatched = false;  // handed out through take_requests()
  bool replied = false;
  std::string reply_body;
  std::size_t body_sent = 0;
};

// nghttp2's callbacks: each casts user_data back to the session and does
// one small thing. Every one of them tolerates a stream that is gone.
struct Http2Callbacks {
  static Http2Session& of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  // Sees every frame header before nghttp2 acts on it. nghttp2 drops a
  // HEADERS frame that would open a stream below one already opened, since
  // it cannot tell it from a late trailer; the session can, and ends the
  // connection as a protocol error.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    Http2Session& self = of(user_data);
    if (hd->type != NGHTTP2_HEADERS || self.broken_) return 0;
    if (self.opens_stream_out_of_order(hd->stream_id)) {
      self.broken_ = true;
      if (nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (of(user_data).broken_) return 0;
    Http2Session& self = of(user_data);
    self.streams_.emplace(frame->hd.stream_id, std::make_unique<Http2Session::Stream>(self.now_()));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Session& self = of(user_data);
    Http2Session::Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr || stream->refused) return 0;
    // The size a header list is measured by in SETTINGS_MAX_HEADER_LIST_SIZE.
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > MAX_REQUEST_HEAD) {
      // Answered once the header block has ended, while the stream can still
      // carry a reply; the rest of its input is dropped.
      self.refuse(frame->hd.stream_id, *stream, 431);
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers carry nothing we read
    const std::string_view key = as_view(name, name_length);
    const std::string_view text = as_view(value, value_length);
    if (key == ":method") {
      stream->request.method = text;
      stream->head = text == "HEAD";
    } else if (key == ":path") {
      stream->request.target = text;
    } else if (!stream->reader.add(head_field(key), text)) {
      self.refuse(frame->hd.stream_id, *stream, 400);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    Http2Session& self = of(user_data);
    Http2Session::Stream* stream = self.find(stream_id);
    if (stream == nullptr || stream->refused) return 0;
    std::string& body = stream->request.body;
    if (body.size() + length > MAX_REQUEST_BODY) {
      // This stream alone is refused; the rest of its body is dropped.
      body.clear();
      body.shrink_to_fit();
      self.refuse(stream_id, *stream, 413);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    stream->pace.progress(length, self.now_());
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& self = of(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_DATA:
      case NGHTTP2_HEADERS: {
        Http2Session::Stream* stream = self.find(frame->hd.stream_id);
        if (stream == nullptr || self.broken_) break;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (!stream->refused && !stream->dispatched) {
            stream->dispatched = true;
            stream->phase = Http2Session::Stream::Phase::Dispatched;
            self.ready_.emplace_back(frame->hd.stream_id, std::move(stream->request));
          }
        } else if (stream->phase == Http2Session::Stream::Phase::Head && frame->hd.type == NGHTTP2_HEADERS) {
          stream->phase = Http2Session::Stream::Phase::Body;
          stream->pace.start(self.now_());
        }
        break;
      }
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && self.shutdown_begun_ &&
            std::memcmp(frame->ping.opaque_data, DRAIN_PING.data(), DRAIN_PING.size()) == 0) {
          self.finish_shutdown();
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    of(user_data).streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    auto* stream = static_cast<Http2Session::Stream*>(source->ptr);
    stream->reply_progress = of(user_data).now_();
    const std::size_t count = std::min(length, stream->reply_body.size() - stream->body_sent);
    if (count != 0) std::memcpy(buffer, stream->reply_body.data() + stream->body_sent, count);
    stream->body_sent += count;
    if (stream->body_sent == stream->reply_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  // Built once; every session shares the table.
  static const nghttp2_session_callbacks* table() {
    static const auto callbacks = [] {
      nghttp2_session_callbacks* made = nullptr;
      if (nghttp2_session_callbacks_new(&made) != 0) throw std::bad_alloc();
      nghttp2_session_callbacks_set_on_begin_frame_callback(made, on_begin_frame);
      nghttp2_session_callbacks_set_on_begin_headers_callback(made, on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(made, on_header);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, on_data_chunk);
      nghttp2_session_callbacks_set_on_frame_recv_callback(made, on_frame_recv);
      nghttp2_session_callbacks_set_on_stream_close_callback(made, on_stream_close);
      return std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>(
          made, nghttp2_session_callbacks_del);
    }();
    return callbacks.get();
  }
};

Http2Session::Http2Session(NowFunction now) : now_(std::move(now)) {
  if (nghttp2_session_server_new(&session_, Http2Callbacks::table(), this) != 0) throw std::bad_alloc();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HTTP2_MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_REQUEST_HEAD)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    nghttp2_session_del(session_);
    throw std::bad_alloc();
  }
}

Http2Session::~Http2Session() {
  nghttp2_session_del(session_);
}

Http2Session::Stream* Http2Session::find(std::int32_t stream_id) {
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

void Http2Session::refuse(std::int32_t stream_id, Stream& stream, std::uint16_t status) {
  stream.refused = true;
  refused_.emplace_back(stream_id, status);
}

bool Http2Session::opens_stream_out_of_order(std::int32_t stream_id) {
  // Even and zero identifiers are nghttp2's to refuse.
  if (stream_id <= 0 || stream_id % 2 == 0) return false;
  if (stream_id > highest_stream_) {
    if (stream_id > highest_stream_ + 2) {
      skipped_.emplace_back(highest_stream_ + 2, stream_id - 2);
      // A client that skips identifiers over and over is remembered for its
      // latest gaps only; a frame in a forgotten one is dropped by nghttp2.
      if (skipped_.size() > MAX_SKIPPED_RANGES) skipped_.pop_front();
    }
    highest_stream_ = stream_id;
    return false;
  }
  // Below the highest: a stream opened before (a trailer, or a frame nghttp2
  // answers itself), or one of the skipped identifiers, which are closed for
  // good and may never open.
  const auto after = std::ranges::upper_bound(skipped_, stream_id, {}, [](const auto& range) { return range.first; });
  return after != skipped_.begin() && stream_id <= std::prev(after)->second;
}

bool Http2Session::receive(std::string_view bytes) {
  if (broken_) return false;
  const auto result = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
  if (result < 0 || broken_) {
    broken_ = true;
    return false;
  }
  auto refused = std::move(refused_);
  refused_.clear();
  for (const auto& [stream_id, status] : refused) reply(stream_id, protocol_error_reply(status));
  return true;
}

std::vector<std::pair<std::int32_t, Request>> Http2Session::take_requests() {
  std::vector<std::pair<std::int32_t, Request>> taken;
  taken.swap(ready_);
  return taken;
}

void Http2Session::reply(std::int32_t stream_id, Reply reply) {
  Stream* stream = find(stream_id);
  if (stream == nullptr || stream->replied) return;
  stream->replied = true;
  stream->phase = Stream::Phase::Replying;
  stream->since = stream->reply_progress = now_();

  const std::string status = number_text(reply.status);
  const std::string length = number_text(reply.body.size());
  const std::string_view date = current_http_date();

  // Room on the stack for the few headers a reply has.
  boost::container::small_vector<std::string, 4> names;
  names.reserve(reply.headers.size());
  boost::container::small_vector<nghttp2_nv, 8> fields;
  fields.reserve(reply.headers.size() + 3);
  const auto add = [&fields](std::string_view name, std::string_view value) {
    fields.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                      const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const auto& [name, value] : reply.headers) {
    std::string lower = ascii_lower(name);
    if (lower.empty() || lower.front() == ':' || is_connection_specific(lower) || lower == "content-length" ||
        lower == "date") {
      continue;
    }
    names.push_back(std::move(lower));
    add(names.back(), value);
  }
  add("content-length", length);
  add("date", date);

  stream->reply_body = std::move(reply.body);
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = Http2Callbacks::read_body;
  const bool has_body = !stream->head && !stream->reply_body.empty();
  // nghttp2 copies the fields; the body is read through the provider.
  if (nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(), has_body ? &provider : nullptr) !=
      0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

detail::ConnectionState Http2Session::state() const {
  using detail::ConnectionState;
  // A stream the server works on outweighs one whose reply is being taken,
  // which outweighs one still arriving.
  ConnectionState state = ConnectionState::Idle;
  for (const auto& [id, stream] : streams_) {
    if (stream->expired) continue;
    switch (stream->phase) {
      case Stream::Phase::Dispatched:
        return ConnectionState::Dispatched;
      case Stream::Phase::Replying:
        state = ConnectionState::Replying;
        break;
      case Stream::Phase::Body:
        if (state != ConnectionState::Replying) state = ConnectionState::ReceivingBody;
        break;
      case Stream::Phase::Head:
        if (state == ConnectionState::Idle) state = ConnectionState::AwaitingHead;
        break;
    }
  }
  return state;
}

detail::TimePoint Http2Session::deadline_of(const Stream& stream, const detail::StopBound& stop) const {
  if (stream.expired) return detail::NO_DEADLINE;
  switch (stream.phase) {
    case Stream::Phase::Head:
      return stop.apply(stream.since + detail::REQUEST_HEAD_TIMEOUT, stream.since);
    case Stream::Phase::Body:
      return stop.apply(stream.pace.deadline(), stream.since);
    case Stream::Phase::Dispatched:
      return detail::NO_DEADLINE;
    case Stream::Phase::Replying:
      return stop.apply(stream.reply_progress + detail::TRANSFER_TIMEOUT, stream.since);
  }
  return detail::NO_DEADLINE;
}

detail::TimePoint Http2Session::next_deadline(const detail::StopBound& stop) const {
  detail::TimePoint soonest = detail::NO_DEADLINE;
  for (const auto& [id, stream] : streams_) soonest = std::min(soonest, deadline_of(*stream, stop));
  return soonest;
}

std::size_t Http2Session::expire(detail::TimePoint now, const detail::StopBound& stop) {
  std::size_t count = 0;
  for (auto& [id, stream] : streams_) {
    if (deadline_of(*stream, stop) > now) continue;
    stream->expired = true;
    ++count;
    // The stream closes once the reset is sent; a reply still due to it is dropped.
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL) != 0) broken_ = true;
  }
  return count;
}

bool Http2Session::produce(std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) return false;
    if (size == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return true;
}

bool Http2Session::want_read() const { return !broken_ && nghttp2_session_want_read(session_) != 0; }

bool Http2Session::want_write() const { return nghttp2_session_want_write(session_) != 0; }

void Http2Session::begin_shutdown() {
  if (shutdown_begun_) return;
  shutdown_begun_ = true;
  if (nghttp2_submit_shutdown_notice(session_) != 0 ||
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, DRAIN_PING.data()) != 0) {
    finish_shutdown();
  }
}

void Http2Session::finish_shutdown() {
  if (final_goaway_sent_) return;
  final_goaway_sent_ = true;
  shutdown_begun_ = true;
  if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0) != 0) {
    // Without a GOAWAY the only clean end left is to stop reading.
    broken_ = true;
  }
}

}  // namespace tessarn::hub::http
