// The install and uninstall commands have nothing to do on Linux: the service
// manager there is systemd, which takes the unit file the package ships.
#include "base/error.hpp"
#include "service/service_host.hpp"

namespace tessarn::service {

Result<void> install_service() {
  return fail(Error("install exists only in the Windows build (on Linux, install the systemd unit shipped under packaging/)"));
}

Result<void> uninstall_service() {
  return fail(Error("uninstall exists only in the Windows build (on Linux, remove the systemd unit shipped under packaging/)"));
}

}  // namespace tessarn::service
