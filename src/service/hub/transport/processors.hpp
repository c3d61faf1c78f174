// How many processors the helper may run on, which sizes its runtime.
#pragma once

namespace tessarn::hub::detail {

// The processors the process may be scheduled on, at least 1: the CPU
// affinity mask on Linux (as `nproc` counts it, so a systemd CPUAffinity= or
// a taskset narrows it), the process affinity on Windows. Not the machine's
// count: a worker per processor the process may not use only takes turns
// with the others on the ones it may.
unsigned usable_processor_count();

}  // namespace tessarn::hub::detail
