// Feeds arbitrary bytes to the HTTP/1.x engine of a connection, in pieces,
// answers every request it hands out through the real route table, and
// checks what must hold for the bytes it writes back.
//
// Input: the first byte chooses the piece size (1 to 256); the rest is what
// the client sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/hub/api/routes.hpp"
#include "service/hub/transport/http1.hpp"

namespace {

using namespace tessarn::hub;

void check(bool condition) {
  if (!condition) std::abort();
}

class FakeCore final : public CoreOperations {
 public:
  std::expected<PingReply, ApiError> ping(std::string core_sha256) override {
    return PingReply::helper_path(core_sha256);
  }
  std::expected<CoreStarted, ApiError> start(StartParams params) override {
    return CoreStarted{params.session_id, 7};
  }
  std::expected<StopOutcome, ApiError> stop(StopParams params) override {
    return StopOutcome{{params.session_id, true, std::nullopt}, 200};
  }
  std::string logs() override { return "one\ntwo"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  FakeCore core;
  http::Http1Session session;
  bool open = true;
  std::size_t sent = 0;
  while (open) {
    switch (session.step()) {
      case http::Http1Session::Step::NeedMore: {
        // Only an interim 100 may be waiting here.
        check(session.output().empty() || session.output() == "HTTP/1.1 100 Continue\r\n\r\n");
        sent += session.output().size();
        session.output().clear();
        if (input.empty()) {
          open = false;
          break;
        }
        const std::string_view chunk = input.substr(0, piece);
        input.remove_prefix(chunk.size());
        session.receive(chunk);
        check(!session.idle());
        break;
      }
      case http::Http1Session::Step::Request: {
        const Request request = session.take_request();
        check(request.body.size() <= http::MAX_REQUEST_BODY);
        // A caller the routes refuse was answered from its head already.
        check(!refuse_caller(request));
        const Reply reply = handle_request_inline(request, core);
        const bool keep = session.reply(reply, false);
        check(session.output().starts_with("HTTP/1.1 "));
        check(session.output().find("\r\nDate: ") != std::string::npos);
        check(keep == (session.output().find("Connection: close\r\n") == std::string::npos));
        sent += session.output().size();
        session.output().clear();
        if (!keep) open = false;
        break;
      }
      case http::Http1Session::Step::Failed:
        check(session.output().starts_with("HTTP/1.1 4") || session.output().starts_with("HTTP/1.1 5"));
        check(session.output().find("Connection: close\r\n") != std::string::npos);
        check(session.step() == http::Http1Session::Step::Failed);
        open = false;
        break;
    }
  }
  // Replies are bounded by what the client sent: no amplification loop.
  check(sent <= 4096 + 64 * size);
  return 0;
}
