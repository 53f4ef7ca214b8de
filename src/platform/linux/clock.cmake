# The clock, and word of the clock and the zone being set, heard on Qt's event loop.
add_library(kemto_linux_clock STATIC ${CMAKE_CURRENT_LIST_DIR}/clock_linux.cpp)
target_link_libraries(kemto_linux_clock PUBLIC kemto_core Qt6::Core)
set_property(GLOBAL APPEND PROPERTY KEMTO_LINUX_AREAS kemto_linux_clock)
