# Program launch, the autostart entry, the executable's folders and the single-instance lock.
# The argument recorder is the program the launch tests start, directly and through the desktop's
# default handlers.
add_executable(kemto_desktop_argv_recorder ${CMAKE_CURRENT_LIST_DIR}/desktop/argv_recorder.cpp)

pkg_check_modules(KEMTO_GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
kemto_linux_test(kemto_linux_desktop_tests launcher linux/desktop_test.cpp)
target_link_libraries(kemto_linux_desktop_tests PRIVATE kemto_linux_autostart kemto_linux_executable
  kemto_linux_instance PkgConfig::KEMTO_GIO_UNIX)
add_dependencies(kemto_linux_desktop_tests kemto_desktop_argv_recorder)
target_compile_definitions(kemto_linux_desktop_tests PRIVATE
  KEMTO_ARGV_RECORDER="$<TARGET_FILE:kemto_desktop_argv_recorder>"
  KEMTO_TEST_PROGRAM="$<TARGET_FILE:kemto_linux_desktop_tests>"
)
