# Program launch, the autostart entry, the executable's folders and the single-instance lock.
add_library(kemto_linux_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/autostart_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executable_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_linux.cpp
)
# The autostart entry is replaced through the file service of kemto_linux_base.
target_link_libraries(kemto_linux_desktop PUBLIC kemto_core PkgConfig::GLIB ${CMAKE_DL_LIBS}
  PRIVATE kemto_linux_base)
# GIO's declarations only: the launcher loads GIO itself when it first needs it.
target_include_directories(kemto_linux_desktop PRIVATE ${GIO_INCLUDE_DIRS})
set_property(GLOBAL APPEND PROPERTY KEMTO_LINUX_AREAS kemto_linux_desktop)
# The README the maker's name opens: the installed one, or the source tree's for a program run
# from where it was built.
include(GNUInstallDirs)
target_compile_definitions(kemto_linux_desktop PRIVATE
  "KEMTO_INSTALLED_README=\"${CMAKE_INSTALL_FULL_DOCDIR}/README.md\""
  "KEMTO_SOURCE_README=\"${PROJECT_SOURCE_DIR}/README.md\"")
