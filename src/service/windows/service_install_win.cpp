// The install and uninstall commands of the Windows build, on the system's
// Service Control Manager.
#include "service/service_host.hpp"
#include "service/windows/service_install.hpp"
#include "service/windows/service_manager.hpp"

namespace tessarn::service {

Result<void> install_service() { return install_service(system_service_manager()); }

Result<void> uninstall_service() { return uninstall_service(system_service_manager()); }

}  // namespace tessarn::service
