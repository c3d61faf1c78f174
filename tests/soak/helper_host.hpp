// The helper under soak as a process: started and stopped the way its
// platform does it (Linux: the foreground program and SIGTERM; Windows: the
// installed service through the Service Control Manager), its resources read
// from outside, and the processes running the Core file counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tessarn::soak {

// What the helper holds, read from outside: resident memory (Windows: the
// working set), open descriptors (Windows: handles) and threads.
struct ResourceSample {
  std::uint64_t memory_bytes = 0;
  std::uint64_t handles = 0;
  std::uint64_t threads = 0;
};

// The processes that run the Core file.
struct CoreCensus {
  std::vector<std::uint32_t> cores;   // Cores: started by the helper with an address
  std::vector<std::uint32_t> others;  // any other, such as a Core's own child
  std::size_t total() const { return cores.size() + others.size(); }
};

struct HostOptions {
  std::filesystem::path helper;  // Linux: the helper program; Windows: unused
  std::string service;           // Windows: the installed service's name
  std::filesystem::path logs;    // Linux: where the helper's output goes
};

class HelperHost {
 public:
  virtual ~HelperHost() = default;

  // "descriptors" or "handles", as the platform calls them.
  virtual const char* handle_word() const = 0;
  // Starts a new life of the helper and returns once its process runs; the
  // caller then waits for it to answer. Fails when it cannot be started or
  // stopped at once (with `port_taken` set when another socket holds its port).
  virtual Result<void> start(bool& port_taken) = 0;
  // Whether the process of the current life still runs.
  virtual bool running() = 0;
  // Stops the helper the platform's way and waits, at most `timeout`, for it
  // to end; fails unless it ended cleanly (Linux: exit status 0; Windows:
  // Stopped with exit code 0, and the process gone).
  virtual Result<void> stop(std::chrono::seconds timeout) = 0;
  virtual std::uint32_t pid() const = 0;
  virtual std::optional<ResourceSample> sample() = 0;
  // May be called from any thread, also while the helper starts or stops;
  // `helper_pid` is the helper whose Cores are meant, on platforms that tell
  // a Core by its parent.
  virtual CoreCensus census(std::uint32_t helper_pid) const = 0;
};

std::unique_ptr<HelperHost> make_helper_host(const HostOptions& options);

}  // namespace tessarn::soak
