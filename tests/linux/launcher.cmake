# Program launch and the desktop's default handlers: the argument recorder started directly and as
# the handler, whose desktop entries the test program's home writes with the autostart entry's
# quoting.
kemto_linux_test(kemto_linux_launcher_tests launcher linux/launcher_test.cpp)
target_link_libraries(kemto_linux_launcher_tests PRIVATE kemto_linux_autostart)
add_dependencies(kemto_linux_launcher_tests kemto_desktop_argv_recorder)
target_compile_definitions(kemto_linux_launcher_tests PRIVATE
  KEMTO_ARGV_RECORDER="$<TARGET_FILE:kemto_desktop_argv_recorder>")
