# The XDG autostart entry, read back with GLib and started through GIO (the argument recorder is
# the program it names).
pkg_check_modules(KEMTO_GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
kemto_linux_test(kemto_linux_autostart_tests autostart linux/autostart_test.cpp)
target_link_libraries(kemto_linux_autostart_tests PRIVATE PkgConfig::KEMTO_GIO_UNIX)
add_dependencies(kemto_linux_autostart_tests kemto_desktop_argv_recorder)
target_compile_definitions(kemto_linux_autostart_tests PRIVATE
  KEMTO_ARGV_RECORDER="$<TARGET_FILE:kemto_desktop_argv_recorder>")
