#include "service/hub/transport/processors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include <windows.h>

namespace tessarn::hub::detail {

unsigned usable_processor_count() {
  const HANDLE process = GetCurrentProcess();
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(process, &process_mask, &system_mask) && process_mask != 0) {
    // The process lives in one processor group; the mask is its share of it.
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  // A process whose threads span several groups reads an empty mask: it may
  // use the active processors of each group it is in.
  std::array<USHORT, 64> groups{};
  USHORT group_count = static_cast<USHORT>(groups.size());
  if (GetProcessGroupAffinity(process, &group_count, groups.data())) {
    unsigned total = 0;
    for (USHORT i = 0; i < group_count; ++i) total += GetActiveProcessorCount(groups[i]);
    if (total != 0) return total;
  }
  return std::max<DWORD>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

}  // namespace tessarn::hub::detail
