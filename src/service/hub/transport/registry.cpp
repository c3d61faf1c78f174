/*
 * Keeps the connections of one run in a map from raw pointer to weak_ptr, guarded by one mutex.
 * add and remove keep the map current, and remove also ends a drain once the map empties. drain
 * marks the registry, stores its callback and posts a stop to each live connection. shed ranks the
 * live connections and posts a shed to the first ones, counting the results in one shared tally.
 * Each posted step runs on the connection's own executor, never under the mutex.
 */
#include "service/hub/transport/registry.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "service/hub/transport/connection.hpp"

namespace tessarn::hub::detail {

namespace asio = boost::asio;

void ConnectionRegistry::add(const std::shared_ptr<Connection>& connection) {
  // Once a drain has begun, a new connection is stopped at once; the stop is posted after the lock
  // is released.
  bool late = false;
  {
    std::lock_guard lock(mutex_);
    live_.emplace(connection.get(), connection);
    late = draining_;
  }
  if (late) asio::post(connection->executor(), [connection] { connection->stop(); });
}

void ConnectionRegistry::remove(const Connection* connection) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    live_.erase(connection);
    // The exchange empties on_empty_, so the callback fires at most once, and it runs outside the
    // lock so it may call back into the registry.
    if (draining_ && live_.empty()) notify = std::exchange(on_empty_, nullptr);
  }
  if (notify) notify();
}

void ConnectionRegistry::drain(std::function<void()> on_empty) {
  std::vector<std::shared_ptr<Connection>> open;
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    // With nothing live, on_empty is called at once and never stored, so no later remove can fire
    // it.
    empty = live_.empty();
    if (!empty) {
      on_empty_ = std::move(on_empty);
      open.reserve(live_.size());
      for (const auto& [key, weak] : live_) {
        // An expired entry is skipped; its own remove takes it out of the map.
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
    }
  }
  if (empty) on_empty();
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection] { connection->stop(); });
  }
}

std::size_t ConnectionRegistry::shed(std::size_t most, std::function<void(std::size_t closed)> on_done) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    open.reserve(live_.size());
    for (const auto& [key, weak] : live_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  struct Candidate {
    int rank;
    TimePoint since;
    std::shared_ptr<Connection> connection;
  };
  std::vector<Candidate> candidates;
  for (auto& connection : open) {
    // A connection for which shed_rank gives no value is never a candidate.
    if (const auto rank = shed_rank(connection->state())) {
      candidates.push_back({*rank, connection->state_since(), std::move(connection)});
    }
  }
  const std::size_t count = std::min(most, candidates.size());
  if (count == 0) return 0;
  // Only the first count places are ordered, by lower rank, then earlier state_since; with most 16
  // and 40 candidates, only the best 16 are asked.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      if (a.rank != b.rank) return a.rank < b.rank;
                      return a.since < b.since;
                    });
  struct Round {
    Round(std::size_t count, std::function<void(std::size_t)> done) : left(count), on_done(std::move(done)) {}
    std::atomic<std::size_t> left;
    std::atomic<std::size_t> closed{0};
    std::function<void(std::size_t)> on_done;
  };
  // Every posted step shares one Round; the step that takes left from 1 to 0 reports the total, so
  // with 3 asked and 2 shed calls true, on_done gets 2.
  auto round = std::make_shared<Round>(count, std::move(on_done));
  for (std::size_t i = 0; i < count; ++i) {
    auto& connection = candidates[i].connection;
    // Each decides on its own executor, where its state is current.
    asio::post(connection->executor(), [connection, round] {
      if (connection->shed()) round->closed.fetch_add(1);
      if (round->left.fetch_sub(1) == 1) round->on_done(round->closed.load());
    });
  }
  return count;
}

}  // namespace tessarn::hub::detail
