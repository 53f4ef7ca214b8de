# The autostart entry and the program options. The fuzz build makes no program, so it builds the
# Linux services these readers live in here (src/platform/linux builds no more than those without
# Qt when there is no program), over GLib and GIO's declarations found here.
if(NOT TARGET kemto_linux_autostart)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  pkg_check_modules(GIO REQUIRED gio-2.0)
  add_subdirectory(${PROJECT_SOURCE_DIR}/src/platform/linux ${CMAKE_BINARY_DIR}/src/platform/linux)
endif()

add_executable(fuzz_autostart ${CMAKE_CURRENT_LIST_DIR}/autostart_fuzz.cpp)
target_link_libraries(fuzz_autostart PRIVATE kemto_linux_autostart)
add_executable(fuzz_options ${CMAKE_CURRENT_LIST_DIR}/options_fuzz.cpp)
target_link_libraries(fuzz_options PRIVATE kemto_linux_launcher)
foreach(target autostart options)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
endforeach()
