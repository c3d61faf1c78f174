// The start of a Core on Linux, kept apart from the rest of the process layer:
// the child's steps between clone and exec, the clone and fork variants of the
// start, and the one thread that creates every Core; the owner of the process
// group it makes (ProcessGroupTraits) ends that group here too. Internal to core/.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "service/hub/core/process.hpp"

namespace tessarn::hub {

// Creates the Core as ProcessApi::create_core_process promises, on the spawner
// thread, and waits for the outcome. On success the child has called exec; on
// failure it has been killed and reaped, and an OS failure carries its code.
Result<CreatedProcess> spawn_core_process(const FileHandle& verified, const std::filesystem::path& core,
                                          const std::filesystem::path& directory, std::string_view address);

}  // namespace tessarn::hub
