// The install and uninstall commands of the Windows build.
#include "base/error.hpp"
#include "service/service_host.hpp"

namespace tessarn::service {

// Registration and removal with the Service Control Manager land later; until
// then the commands refuse without touching the system.
Result<void> install_service() { return fail(Error("helper service installation is not built yet")); }

Result<void> uninstall_service() { return fail(Error("helper service removal is not built yet")); }

}  // namespace tessarn::service
