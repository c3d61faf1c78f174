// The advapi32 layer against wine's Service Control Manager, read-only: how
// a failed call comes back, the executable path, and the recovery record as
// advapi32 is given it (wine keeps no failure actions to read back).
#include "service/windows/service_manager_win.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/windows/service_install.hpp"

namespace tessarn::service {
namespace {

TEST(Advapi32ServiceManager, AMissingServiceIs1060UnderTheWinapiLayer) {
  ServiceManagerApi& api = system_service_manager();
  auto manager = api.open_manager(scm::ACCESS_MANAGER_CONNECT);
  ASSERT_TRUE(manager) << manager.error().message();
  const auto name = ServiceText::from(u"TessarnNoSuchService", "service name");
  ASSERT_TRUE(name);

  const auto service = api.open_service(*manager, *name, scm::ACCESS_QUERY_STATUS);

  ASSERT_FALSE(service);
  EXPECT_EQ(service_call_code(service.error()), scm::CODE_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(service.error().message(), "IO error in winapi call");
  ASSERT_NE(service.error().cause(), nullptr);
  EXPECT_EQ(service.error().cause()->message(), os_error_text(1060));
}

TEST(Advapi32ServiceManager, ExecutablePathIsTheRunningProgram) {
  const auto path = system_service_manager().executable_path();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->ends_with(u"\\service_manager_win_tests.exe"));
  EXPECT_EQ(path->find(u'\0'), std::u16string::npos);
}

TEST(Advapi32ServiceManager, RecoveryRecordRestartsThreeTimesAfterFiveSecondsOverOneDay) {
  std::vector<SC_ACTION> entries;
  const SERVICE_FAILURE_ACTIONSW record =
      native_failure_actions(failure_actions_record(helper_failure_actions()), entries);

  EXPECT_EQ(record.dwResetPeriod, 86400u);
  EXPECT_EQ(record.lpRebootMsg, nullptr);
  EXPECT_EQ(record.lpCommand, nullptr);
  ASSERT_EQ(record.cActions, 3u);
  ASSERT_EQ(record.lpsaActions, entries.data());
  for (DWORD i = 0; i < record.cActions; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record.lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(record.lpsaActions[i].Delay, 5000u);
  }
}

}  // namespace
}  // namespace tessarn::service
