// One task per accepted connection, and the registry the drain waits on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tessarn::hub {
class CoreOperations;
}

namespace tessarn::hub::detail {

class Connection;

// The open connections of one run. A connection leaves it when its last
// piece of work (its task, a Core operation it started) has ended.
class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const Connection* connection);
  // Asks every open connection to end gracefully and calls `on_empty` once,
  // when the last one has ended (at once when there is none). A connection
  // added later is asked at once.
  void drain(std::function<void()> on_empty);

 private:
  std::mutex mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
  bool draining_ = false;
  std::function<void()> on_empty_;
};

struct ServerContext {
  CoreOperations& core;
  boost::asio::thread_pool& blocking;
  ConnectionRegistry& registry;
};

// Serves an accepted socket on its executor, which must be a strand.
void serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& context);

}  // namespace tessarn::hub::detail
