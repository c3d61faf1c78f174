/*
 * Turns a transport-neutral Request into either a ready Reply or a BlockingOperation.
 * route_request checks the caller, splits the target into path and query, and finds the one route
 * whose segment the path names. It then checks that route's method and its inputs. Ping, start and
 * stop become closures that call CoreOperations later, while logs is answered at once.
 * run_blocking_operation executes such a closure and turns any exception into the route's failure
 * reply, and handle_request_inline chains the two on one thread.
 */
#include "service/hub/api/routes.hpp"

#include <exception>

#include "service/hub/core/helper_log.hpp"
#include "service/hub/api/request_params.hpp"

namespace tessarn::hub {
namespace {

enum class RouteName { Ping, Start, Stop, Logs };

// Why the one route that the path names refused the request. A path names
// at most one route, so the first refusal met is the only one.
enum class Refusal { NoMatch, WrongMethod, MalformedQuery, UnsupportedMediaType, MalformedBody };

struct RouteEntry {
  std::string_view segment;
  std::string_view method;
  RouteName name;
};

constexpr RouteEntry ROUTES[] = {
    {"ping", "GET", RouteName::Ping},
    {"start", "POST", RouteName::Start},
    {"stop", "POST", RouteName::Stop},
    {"logs", "GET", RouteName::Logs},
};

// The route whose segment is the whole path, with at most one slash after
// it. Byte for byte: no percent-decoding, no case folding.
const RouteEntry* match_path(std::string_view path) {
  // Traces: "/ping" and "/ping/" match. "/ping//" leaves "ping/" and "/" leaves an empty segment,
  // so neither matches. A path without its leading slash matches nothing.
  if (!path.starts_with('/')) return nullptr;
  path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  for (const RouteEntry& route : ROUTES) {
    if (path == route.segment) return &route;
  }
  return nullptr;
}

Reply refusal_reply(Refusal refusal) {
  switch (refusal) {
    case Refusal::NoMatch:
      return error_response(ApiError::not_found());
    case Refusal::MalformedQuery:
      // Only the ping query refusal carries the protocol header, matching ping's own replies.
      return with_protocol_header(error_response(ApiError::invalid_ping_query()));
    case Refusal::MalformedBody:
      return error_response(ApiError::invalid_json_body());
    case Refusal::WrongMethod:
      return error_response(ApiError::method_not_allowed());
    case Refusal::UnsupportedMediaType:
      break;
  }
  return error_response(ApiError::unhandled_rejection());
}

std::expected<BlockingOperation, Refusal> ping_route(std::string_view query, CoreOperations& core) {
  std::optional<PingQuery> input = parse_ping_query(query);
  if (!input) return std::unexpected(Refusal::MalformedQuery);
  return BlockingOperation{
      .run = [&core, digest = std::move(input->core_sha256)]() mutable {
        auto outcome = core.ping(std::move(digest));
        // Errors from ping also get the protocol header, so every ping reply past the query check
        // carries it, including the failure reply below.
        if (!outcome) return with_protocol_header(error_response(outcome.error()));
        return ping_text_response(*outcome);
      },
      .on_failure =
          [](std::string_view failure) {
            // The failure description becomes the ping text, for example "Helper ping task failed:
            // boom" for a thrown runtime_error("boom").
            return ping_text_response(PingReply::check_failure("Helper ping task failed: " + std::string(failure)));
          },
  };
}

std::expected<BlockingOperation, Refusal> start_route(const Request& request, CoreOperations& core) {
  // The media type is checked before the body is parsed, so a non-JSON type is refused whatever
  // the body holds.
  if (!is_json_content_type(request.content_type)) return std::unexpected(Refusal::UnsupportedMediaType);
  std::optional<StartParams> input = parse_start_params(request.body);
  if (!input) return std::unexpected(Refusal::MalformedBody);
  return BlockingOperation{
      .run = [&core, params = std::move(*input)]() mutable {
        auto outcome = core.start(std::move(params));
        if (!outcome) return error_response(outcome.error());
        return json_response(200, *outcome);
      },
      .on_failure = [](std::string_view failure) { return error_response(ApiError::start_task_failed(failure)); },
  };
}

std::expected<BlockingOperation, Refusal> stop_route(const Request& request, CoreOperations& core) {
  if (!is_json_content_type(request.content_type)) return std::unexpected(Refusal::UnsupportedMediaType);
  std::optional<StopParams> input = parse_stop_params(request.body);
  if (!input) return std::unexpected(Refusal::MalformedBody);
  return BlockingOperation{
      .run = [&core, params = std::move(*input)]() mutable {
        auto outcome = core.stop(std::move(params));
        if (!outcome) return error_response(outcome.error());
        // Unlike start, whose success is always 200, stop takes its status from the Core outcome.
        return json_response(outcome->status, outcome->result);
      },
      .on_failure = [](std::string_view failure) { return error_response(ApiError::stop_task_failed(failure)); },
  };
}

class SystemCoreOperations final : public CoreOperations {
 public:
  std::expected<PingReply, ApiError> ping(std::string core_sha256) override { return ping_core(core_sha256); }
  std::expected<CoreStarted, ApiError> start(StartParams params) override { return start_core(params); }
  std::expected<StopOutcome, ApiError> stop(StopParams params) override { return stop_core(params); }
  std::string logs() override { return snapshot_text(); }
};

}  // namespace

CoreOperations& system_core_operations() {
  // A function-local static is built once, on the first call, with thread-safe initialization, and
  // lives until program end.
  static SystemCoreOperations operations;
  return operations;
}

std::optional<Reply> refuse_caller(const Request& request, std::uint16_t port) {
  if (auto refusal = check_local_caller(request.host, request.origin, request.sec_fetch_site, port)) {
    return error_response(*refusal);
  }
  return std::nullopt;
}

RouteDecision route_request(const Request& request, CoreOperations& core, std::uint16_t port) {
  // Before any route: a refused caller learns nothing about them, not even
  // whether a path exists or what protocol the helper speaks.
  if (auto refusal = refuse_caller(request, port)) return std::move(*refusal);

  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  // With no '?', substr(0, npos) keeps the whole target as the path.
  const std::string_view path = target.substr(0, question);
  // A target without "?" has an empty query, like one with nothing after it.
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  const RouteEntry* route = match_path(path);
  if (!route) return refusal_reply(Refusal::NoMatch);
  // The method comparison is exact and case-sensitive, so "get" on /ping is refused as a wrong
  // method.
  if (request.method != route->method) return refusal_reply(Refusal::WrongMethod);

  std::expected<BlockingOperation, Refusal> operation;
  switch (route->name) {
    case RouteName::Logs:
      // Logs runs on the calling thread rather than as a blocking operation; any query given to
      // logs, start or stop is ignored.
      return logs_response(core.logs());
    case RouteName::Ping:
      operation = ping_route(query, core);
      break;
    case RouteName::Start:
      operation = start_route(request, core);
      break;
    case RouteName::Stop:
      operation = stop_route(request, core);
      break;
  }
  if (!operation) return refusal_reply(operation.error());
  return std::move(*operation);
}

Reply run_blocking_operation(const BlockingOperation& operation) {
  try {
    return operation.run();
  } catch (const std::exception& failure) {
    // Catching here keeps an exception from leaving the worker: both branches still produce a
    // reply.
    return operation.on_failure(failure.what());
  } catch (...) {
    return operation.on_failure("the operation ended with an unknown failure");
  }
}

Reply handle_request_inline(const Request& request, CoreOperations& core, std::uint16_t port) {
  RouteDecision decision = route_request(request, core, port);
  if (auto* reply = std::get_if<Reply>(&decision)) return std::move(*reply);
  // The variant has only two alternatives, so a decision that is not a Reply is a
  // BlockingOperation.
  return run_blocking_operation(std::get<BlockingOperation>(decision));
}

}  // namespace tessarn::hub
