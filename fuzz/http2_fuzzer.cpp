// Feeds arbitrary frames, after the client preface, to the HTTP/2 engine of
// a connection, answers every request through the real route table, and
// drains what it writes back with a bounded buffer.
//
// Input: the first byte chooses the piece size (1 to 256) and, when its top
// bit is set, starts the graceful shutdown halfway; the rest is what the
// client sends after the preface. The session's clock moves on by a second
// a piece, and streams past their deadlines are reset as the connection
// would reset them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/hub/api/routes.hpp"
#include "service/hub/transport/http2.hpp"
#include "service/hub/transport/request_head.hpp"

namespace {

using namespace tessarn::hub;

void check(bool condition) {
  if (!condition) std::abort();
}

class FakeCore final : public CoreOperations {
 public:
  std::expected<PingReply, ApiError> ping(std::string core_sha256) override {
    return PingReply::check_failure(core_sha256);
  }
  std::expected<CoreStarted, ApiError> start(StartParams params) override {
    return CoreStarted{params.session_id, 7};
  }
  std::expected<StopOutcome, ApiError> stop(StopParams) override {
    return std::unexpected(ApiError::invalid_session_id());
  }
  std::string logs() override { return std::string(20000, 'l'); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0] & 0x7f) * 2 + 1;
  const bool shutdown = (data[0] & 0x80) != 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t halfway = input.size() / 2;
  FakeCore core;
  detail::TimePoint now{};
  http::Http2Session session([&now] { return now; });
  detail::StopBound stop;
  std::string out;
  bool usable = session.receive(http::HTTP2_PREFACE);
  check(usable);
  while (usable && !input.empty()) {
    if (shutdown && input.size() <= halfway) {
      session.begin_shutdown();
      stop.begin(now);
    }
    const std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    usable = session.receive(chunk);
    for (auto& [stream, request] : session.take_requests()) {
      check(stream > 0 && stream % 2 == 1);
      check(request.body.size() <= http::MAX_REQUEST_BODY);
      // HTTP/2 requires :authority or host; either reaches the caller check.
      check(request.host.has_value());
      session.reply(stream, handle_request_inline(request, core));
    }
    check(session.open_streams() <= 2 * http::HTTP2_MAX_CONCURRENT_STREAMS);
    now += std::chrono::seconds(1);
    const detail::TimePoint due = session.next_deadline(stop);
    const std::size_t expired = session.expire(now, stop);
    // A stream is reset only when its deadline has passed, and once due, it is.
    check((expired != 0) == (due <= now));
    check(session.next_deadline(stop) > now);
    out.clear();
    if (!session.produce(out, 64 * 1024)) break;
    check(out.size() < 64 * 1024 + 32 * 1024);
  }
  return 0;
}
