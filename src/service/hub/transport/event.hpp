// A wake-up for one coroutine, on one executor: notify() from a handler on
// that executor, `co_await event.async_wait()` in the waiter.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessarn::hub::detail {

// Auto-reset: a notify() with nobody waiting is kept, and the next wait
// completes at once; any number of notifies before a wait count as one.
// The waiter looks at the state it waits for after each wake, so a wake it
// did not need costs one loop. At most one waiter at a time.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    notified_ = true;
    timer_.cancel();
  }

  // Completes with no value: when notified since the last wait began, at once.
  auto async_wait() {
    using Clock = boost::asio::steady_timer::clock_type;
    timer_.expires_at(std::exchange(notified_, false) ? Clock::time_point::min() : Clock::time_point::max());
    return timer_.async_wait(boost::asio::deferred([this](boost::system::error_code) {
      // Woken, by a notify or at once: whatever was notified meanwhile is
      // seen by the waiter's own look at its state.
      notified_ = false;
      return boost::asio::deferred.values();
    }));
  }

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace tessarn::hub::detail
