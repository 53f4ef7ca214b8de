# The Windows services against the system they run on (wine64 here).
# The probe reports how it was started; the launch and executable path tests start it.
add_executable(kemto_win32_platform_probe ${CMAKE_CURRENT_LIST_DIR}/platform_probe.cpp)
target_link_libraries(kemto_win32_platform_probe PRIVATE kemto_platform)

kemto_test(kemto_win32_platform_tests ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp)
add_dependencies(kemto_win32_platform_tests kemto_win32_platform_probe)
target_compile_definitions(kemto_win32_platform_tests PRIVATE
  KEMTO_TEST_EXE_NAME="$<TARGET_FILE_NAME:kemto_win32_platform_tests>"
  KEMTO_PROBE_EXE_NAME="$<TARGET_FILE_NAME:kemto_win32_platform_probe>"
)
# The echo's name look-ups, with a hosts file of the test's own.
add_test(NAME Win32IcmpServiceEcho.PrivateHostsFile
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/hosts.sh
          $<TARGET_FILE:kemto_win32_platform_tests> Win32IcmpServiceEcho.ResolvesTheNameAfresh*)
set_tests_properties(Win32IcmpServiceEcho.PrivateHostsFile PROPERTIES
  TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]|SKIP:")
# The clock in a zone with summer time, which the test process takes from TZ.
add_test(NAME Win32ClockZone.EuropeSofia
  COMMAND kemto_win32_platform_tests --gtest_filter=Win32ClockZone.*)
set_tests_properties(Win32ClockZone.EuropeSofia PROPERTIES
  ENVIRONMENT "TZ=Europe/Sofia;KEMTO_TEST_ZONE=Europe/Sofia" TIMEOUT 120)
# The hidden windows that hear the system's broadcasts: Wine makes top-level windows only on a
# display, so these run on an X server of their own.
add_test(NAME Win32SystemBroadcasts.OnADisplay
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/desktop.sh
          $<TARGET_FILE:kemto_win32_platform_tests> Win32SystemBroadcasts.*)
set_tests_properties(Win32SystemBroadcasts.OnADisplay PROPERTIES
  TIMEOUT 180 SKIP_RETURN_CODE 77)
