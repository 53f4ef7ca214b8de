# ICMP echo.
add_library(kemto_linux_echo STATIC ${CMAKE_CURRENT_LIST_DIR}/echo_linux.cpp)
target_link_libraries(kemto_linux_echo PUBLIC kemto_core)
set_property(GLOBAL APPEND PROPERTY KEMTO_LINUX_AREAS kemto_linux_echo)
