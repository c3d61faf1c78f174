// One task per accepted connection, and the registry the drain waits on.
#pragma once

#include <cstddef>
#include <cstdint>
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

// How many connections one failed accept closes at most to make room.
inline constexpr std::size_t SHED_BATCH = 16;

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
  // Makes room when the process is out of descriptors or memory: closes up
  // to `most` connections that hold a descriptor for nothing under way,
  // idle persistent ones first, then those that have waited longest for a
  // request head. Returns how many it asked; when that is not zero,
  // `on_done` is called once, on some connection's thread, with how many
  // actually closed.
  std::size_t shed(std::size_t most, std::function<void(std::size_t closed)> on_done);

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
  // The bound port: the one a request's Host may name.
  std::uint16_t port;
};

// Serves an accepted socket on its executor, which must run one handler at a
// time: a strand, or an io_context that a single thread runs.
void serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& context);

}  // namespace tessarn::hub::detail
