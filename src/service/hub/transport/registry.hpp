// The open connections of one run: what the drain waits for and what the
// shedding under descriptor pressure chooses from.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tessarn::hub::detail {

class Connection;

// How many connections one failed accept closes at most to make room.
inline constexpr std::size_t SHED_BATCH = 16;

// A connection leaves it when its last piece of work (its task, a Core
// operation it started) has ended.
class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const Connection* connection);
  // Begins the stop on every open connection and calls `on_empty` once, when
  // the last one has ended (at once when there is none). A connection added
  // later is stopped at once.
  void drain(std::function<void()> on_empty);
  // Makes room when the process is out of descriptors or memory: closes up
  // to `most` connections that wait on their client, idle ones first, then
  // those awaiting a request head, then those whose body is arriving, each
  // group longest-waiting first. Never one the server is working for or
  // replying on. Returns how many it asked; when that is not zero, `on_done`
  // is called once, on some connection's thread, with how many closed.
  std::size_t shed(std::size_t most, std::function<void(std::size_t closed)> on_done);

 private:
  std::mutex mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
  bool draining_ = false;
  std::function<void()> on_empty_;
};

}  // namespace tessarn::hub::detail
