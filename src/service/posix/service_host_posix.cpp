// Linux service mode: the helper serves in the foreground until SIGTERM or
// SIGINT, and tells systemd (Type=notify) when it is ready and when it stops.
// Unlike the Windows service, whose manager keeps only an exit code, it says
// on standard error that it listens and, through the process entry's failure
// report, why it could not run: systemd keeps both in the journal.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/standard_error.hpp"
#include "base/unique_handle.hpp"
#include "service/hub/core/descriptor_limit.hpp"
#include "service/hub/transport/server.hpp"
#include "service/service_host.hpp"

namespace tessarn::service {
namespace {

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET, a path or,
// with a leading '@', an abstract socket name. Without systemd it does nothing.
void notify_service_manager(std::string_view state) {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr) return;
  const std::string_view name(variable);
  if (name.size() < 2 || (name.front() != '/' && name.front() != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return;
  ignore_result(::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), length),
                "status notices to the service manager are optional");
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Turns SIGTERM and SIGINT into the stop signal. Both stay blocked in every
// thread (the runtime's threads inherit the mask), so only this thread takes
// them, with sigwait, outside any signal handler.
class StopSignalThread {
 public:
  explicit StopSignalThread(hub::StopSignal::Setter setter)
      : thread_([this, setter = std::move(setter)] {
          const sigset_t set = stop_signals();
          for (;;) {
            int signal_number = 0;
            if (sigwait(&set, &signal_number) != 0) continue;
            if (finished_.load()) return;
            setter.set();
          }
        }) {}

  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

  ~StopSignalThread() {
    finished_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace

Result<void> run_service() {
  // Replies to a client that has gone must not end the helper. The Core's
  // launch resets the mask and this disposition in the child.
  std::signal(SIGPIPE, SIG_IGN);
  hub::raise_descriptor_limit();
  // Blocked for good: a second SIGTERM during the last steps must not kill
  // the helper with a signal status.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  hub::ServerHooks hooks{
      .on_listening =
          [] {
            // The one line of a clean run: whoever started the helper by hand sees that it is up.
            write_to_standard_error("listening on http://127.0.0.1:" + std::to_string(hub::HELPER_LISTEN_PORT) + "\n");
            notify_service_manager("READY=1");
            return Result<void>{};
          },
      .on_stop_requested = [] { notify_service_manager("STOPPING=1"); },
      .on_core_release_failed = [](const Error& error) { write_to_standard_error(failure_report(error)); },
  };
  auto [setter, waiter] = hub::StopSignal::create();
  StopSignalThread signals(std::move(setter));
  return hub::run_helper_server(std::move(waiter), std::move(hooks));
}

}  // namespace tessarn::service
