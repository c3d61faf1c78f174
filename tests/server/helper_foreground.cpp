// A test-only way to run the real server in the foreground, for end-to-end
// tests of the Windows build under wine, where the service mode needs the
// Service Control Manager. Serves 127.0.0.1 on the given port (47990 when
// none is given) with the real Core operations, prints "listening" once
// bound, and drains and exits when its standard input ends. Never shipped.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "service/hub/server.hpp"

namespace {

void wait_for_end_of_input() {
  char buffer[256];
#ifdef _WIN32
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD read = 0;
  while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
#else
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessarn;
  hub::ServerOptions options;
  if (argc > 1) options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  auto [setter, waiter] = hub::StopSignal::create();
  std::thread input([setter = setter] {
    wait_for_end_of_input();
    setter.set();
  });
  input.detach();
  const auto result = hub::run_helper_server(std::move(waiter),
                                             {.on_listening =
                                                  [] {
                                                    std::fputs("listening\n", stdout);
                                                    std::fflush(stdout);
                                                    return Result<void>{};
                                                  },
                                              .on_stop_requested = [] {}},
                                             std::move(options));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
