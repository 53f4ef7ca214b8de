# The autostart entry and the program options. The fuzz build makes no program, so it builds the
# Linux services these readers live in here, over GLib and GIO's declarations found here.
if(NOT TARGET PkgConfig::GLIB)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  pkg_check_modules(GIO REQUIRED gio-2.0)
endif()
if(NOT TARGET kemto_linux_base)
  include(${PROJECT_SOURCE_DIR}/src/platform/linux/base.cmake)
endif()
if(NOT TARGET kemto_linux_desktop)
  include(${PROJECT_SOURCE_DIR}/src/platform/linux/desktop.cmake)
endif()

foreach(target autostart options)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp)
  target_link_libraries(fuzz_${target} PRIVATE kemto_linux_desktop)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
endforeach()
