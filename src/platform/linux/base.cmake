# Files.
add_library(kemto_linux_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/files_linux.cpp
)
target_link_libraries(kemto_linux_base PUBLIC kemto_core)
set_property(GLOBAL APPEND PROPERTY KEMTO_LINUX_AREAS kemto_linux_base)
