#include "service/hub/transport/processors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

#include <sched.h>

namespace tessarn::hub::detail {

unsigned usable_processor_count() {
#ifdef __linux__
  // The mask must cover every CPU the kernel knows of, which may be more
  // than a cpu_set_t holds: grow it while the kernel says it is too small.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(std::max(count, 1));
    if (error != EINVAL) break;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tessarn::hub::detail
