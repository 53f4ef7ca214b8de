# Shutdown through logind.
add_library(kemto_linux_power STATIC ${CMAKE_CURRENT_LIST_DIR}/power_linux.cpp)
target_link_libraries(kemto_linux_power PUBLIC kemto_core Qt6::Core Qt6::DBus)
set_property(GLOBAL APPEND PROPERTY KEMTO_LINUX_AREAS kemto_linux_power)
