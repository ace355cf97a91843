# The unit tests of the Windows build, run under Wine or on Windows. The
# test files that are about Linux stay out: those that start the real program
# (e2e/, client/), and those whose fixtures make files, modes and processes
# with POSIX calls (ProcessTest, ProfileFileTest, PathsTest, RegistryTest,
# exchange/ on its fixture). The Windows layer's own tests are in windows/.
set(MOXF_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${MOXF_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(moxf_testutil STATIC TestUtil.cpp)
target_include_directories(moxf_testutil PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(moxf_testutil PUBLIC moxf_core moxf_client gtest gmock)
target_compile_definitions(moxf_testutil PUBLIC
  MOXF_SERVER_BIN="$<TARGET_FILE:MoxFServ>"
  MOXF_CLIENT_BIN="$<TARGET_FILE:moxfclient>"
  MOXF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

file(GLOB windows_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*Test.cpp)
add_executable(windows_unit_tests
  platform/AddressTest.cpp
  platform/ServiceStatusTest.cpp
  platform/TcpServerTest.cpp
  platform/TimerTest.cpp
  log/MessLogTest.cpp
  log/ReportThrottleTest.cpp
  log/SystemLogTest.cpp
  log/TransferLogTest.cpp
  service/LimitSettingsTest.cpp
  service/MetricsTest.cpp
  service/RunLoopTest.cpp
  protocol/DispatcherTest.cpp
  protocol/FramesTest.cpp
  protocol/LimitsTest.cpp
  protocol/LiveTest.cpp
  protocol/LoginTest.cpp
  protocol/PenaltiesTest.cpp
  protocol/SendTest.cpp
  ${windows_sources})
# shell32: the command-line splitting the service test compares with.
target_link_libraries(windows_unit_tests PRIVATE moxf_testutil gtest_main shell32)
# Left out of the kept files: cases that expect the POSIX path texts ('/'
# where Windows builds '\\'), the systemd unit, account names with control
# characters (no Windows file name may hold them), and two cases of the TCP
# server that fail under Wine: a peer's reset arrives as an orderly close, and
# a second activation of one server object gets no connection.
set(MOXF_WINDOWS_TEST_FILTER
  "-LoginTest.*:MessLogTest.RelativeAndEmptyNamesResolveAgainstTheCurrentDirectory:RunLoopTest.SettingsBecomeAbsoluteDirectories:LimitSettings.UnitRaisesTheDescriptorLimitFarAboveTenThousandConnections:TcpServerTest.PeerResetReachesOnReadFailureWithItsText:TcpServerTest.ConnectionsBeyondALimitAreClosedAtOnceAndAFreedPlaceIsTaken")
add_test(NAME windows_unit_tests COMMAND windows_unit_tests --gtest_filter=${MOXF_WINDOWS_TEST_FILTER})

# The controller the service test drives the service manager with.
add_executable(moxf_svcctl windows/SvcCtl.cpp)
target_link_libraries(moxf_svcctl PRIVATE moxf_platform)
