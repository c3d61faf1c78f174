// The runtime's size: the processors the process may run on, not the
// machine's, and never none.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/transport/processors.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace tessarn::hub::detail {
namespace {

#ifdef _WIN32

std::uint64_t process_mask() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  return process;
}

TEST(UsableProcessorCount, IsTheProcessAffinity) {
  const unsigned count = usable_processor_count();
  EXPECT_GE(count, 1u);
  EXPECT_EQ(count, static_cast<unsigned>(std::popcount(process_mask())));
}

// Narrowed to its first processor, as a start with /affinity 1 would do.
TEST(UsableProcessorCount, FollowsANarrowedAffinity) {
  const std::uint64_t whole = process_mask();
  ASSERT_NE(whole, 0u);
  const std::uint64_t first = whole & (~whole + 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), static_cast<DWORD_PTR>(first)));
  const unsigned narrowed = usable_processor_count();
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), static_cast<DWORD_PTR>(whole)));
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(usable_processor_count(), static_cast<unsigned>(std::popcount(whole)));
}

#else

// What `nproc` says; it counts the affinity mask too (the OpenMP variables,
// which it would also honour, are cleared).
unsigned nproc() {
  FILE* pipe = popen("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc", "r");
  if (pipe == nullptr) return 0;
  char line[32] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? static_cast<unsigned>(std::stoul(line)) : 0;
}

TEST(UsableProcessorCount, AgreesWithNproc) {
  const unsigned count = usable_processor_count();
  EXPECT_GE(count, 1u);
  EXPECT_EQ(count, nproc());
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(count, static_cast<unsigned>(CPU_COUNT(&set)));
}

// As under taskset or systemd's CPUAffinity=: on a thread narrowed to the
// first one or two of its processors, the count follows the mask.
TEST(UsableProcessorCount, FollowsANarrowedAffinity) {
  cpu_set_t whole;
  CPU_ZERO(&whole);
  ASSERT_EQ(sched_getaffinity(0, sizeof whole, &whole), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &whole)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  for (std::size_t wanted = 1; wanted <= std::min<std::size_t>(2, allowed.size()); ++wanted) {
    SCOPED_TRACE(wanted);
    unsigned counted = 0;
    bool pinned = false;
    std::thread([&] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < wanted; ++i) CPU_SET(allowed[i], &narrow);
      pinned = sched_setaffinity(0, sizeof narrow, &narrow) == 0;
      counted = usable_processor_count();
    }).join();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(counted, wanted);
  }
}

#endif

}  // namespace
}  // namespace tessarn::hub::detail
