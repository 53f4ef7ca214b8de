# Shutdown through logind, logind's word of sleep and waking (a slot QtDBus calls: moc), and
# keeping the computer awake through logind and the session's power managers.
add_library(kemto_linux_power STATIC ${CMAKE_CURRENT_LIST_DIR}/power_linux.cpp)
target_link_libraries(kemto_linux_power PUBLIC kemto_core Qt6::Core Qt6::DBus)
set_target_properties(kemto_linux_power PROPERTIES AUTOMOC ON)
set_property(GLOBAL APPEND PROPERTY KEMTO_LINUX_AREAS kemto_linux_power)
