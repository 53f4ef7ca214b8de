# Connection check, dial and hang-up over NetworkManager on the system bus (the dial hears
# NetworkManager's signals through slots QtDBus calls: moc).
add_library(kemto_linux_connection STATIC
  ${CMAKE_CURRENT_LIST_DIR}/connection_linux.cpp
)
target_link_libraries(kemto_linux_connection PUBLIC kemto_core Qt6::Core Qt6::DBus)
set_target_properties(kemto_linux_connection PROPERTIES AUTOMOC ON)
set_property(GLOBAL APPEND PROPERTY KEMTO_LINUX_AREAS kemto_linux_connection)
