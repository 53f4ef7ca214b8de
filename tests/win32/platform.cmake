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
