// What the advapi32 layer hands the Service Control Manager, built apart from
// the calls so that it can be read back without changing a service.
#pragma once

#include <windows.h>

#include <vector>

#include "service/windows/service_manager.hpp"

namespace tessarn::service {

// The SERVICE_FAILURE_ACTIONSW for `record`, pointing into `entries`, which
// it refills: the record is valid as long as `entries` is left alone.
SERVICE_FAILURE_ACTIONSW native_failure_actions(const FailureActionsRecord& record, std::vector<SC_ACTION>& entries);

}  // namespace tessarn::service
