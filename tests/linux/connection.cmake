# The connection service against a real NetworkManager that the tests start on a private system
# bus, in network namespaces of their own (needs root; skips without).
kemto_linux_test(kemto_linux_connection_tests connection linux/connection_test.cpp)
target_compile_definitions(kemto_linux_connection_tests PRIVATE
  KEMTO_NM_FILES="${CMAKE_CURRENT_LIST_DIR}/networkmanager")

# Its route rule on the kernel's tables as text: no namespace, no NetworkManager, no root.
kemto_linux_test(kemto_linux_route_table_tests connection linux/route_table_test.cpp)
