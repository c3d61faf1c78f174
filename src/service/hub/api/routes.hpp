// The route table: a request goes in, a reply (or an operation to run on a
// blocking worker that yields the reply) comes out. Blind to transport, so
// HTTP/1.1 and HTTP/2 share it and tests need no socket.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "service/hub/core/core.hpp"
#include "service/hub/api/local_caller.hpp"
#include "service/hub/api/replies.hpp"

namespace tessarn::hub {

struct Request {
  std::string method;
  std::string target;  // as on the request line: path, optionally "?" and query
  std::optional<std::string> content_type;
  std::string body;
  // The authority the client addressed: Host, or HTTP/2's :authority.
  std::optional<std::string> host;
  // Repeated Origin lines are joined with ", ", as HTTP joins repeated fields.
  std::optional<std::string> origin;
  // Sec-Fetch-Site, which browsers send with every request they make; joined
  // like Origin when repeated.
  std::optional<std::string> sec_fetch_site;
};

// The Core operations as the routes see them; the real ones call
// ping_core, start_core, stop_core and snapshot_text.
class CoreOperations {
 public:
  virtual ~CoreOperations() = default;
  virtual std::expected<PingReply, ApiError> ping(std::string core_sha256) = 0;
  virtual std::expected<CoreStarted, ApiError> start(StartParams params) = 0;
  virtual std::expected<StopOutcome, ApiError> stop(StopParams params) = 0;
  virtual std::string logs() = 0;
};

CoreOperations& system_core_operations();

// An accepted request whose operation must run on a blocking worker.
struct BlockingOperation {
  // Runs the operation and builds its reply; may throw.
  std::function<Reply()> run;
  // The reply when `run` ended abnormally, given the runtime's description of that end.
  std::function<Reply(std::string_view failure)> on_failure;
};

using RouteDecision = std::variant<Reply, BlockingOperation>;

// The reply to a request whose caller check_local_caller refuses, from its
// head alone: the HTTP layer answers it before the body arrives.
std::optional<Reply> refuse_caller(const Request& request, std::uint16_t port = HELPER_LISTEN_PORT);

// Matches, validates and either answers at once or hands back the operation.
// The operation holds the extracted inputs and a reference to `core`, which
// must outlive it. A request that check_local_caller refuses reaches no
// route; `port` is the port its Host may name.
RouteDecision route_request(const Request& request, CoreOperations& core, std::uint16_t port = HELPER_LISTEN_PORT);

// Runs `operation` on the calling thread: the reply of `run`, or, when it
// throws, the reply of `on_failure` with the exception's description. For
// the blocking worker that the server hands the operation to.
Reply run_blocking_operation(const BlockingOperation& operation);

// route_request with the operation run inline; for tests and fuzzing.
Reply handle_request_inline(const Request& request, CoreOperations& core, std::uint16_t port = HELPER_LISTEN_PORT);

}  // namespace tessarn::hub
