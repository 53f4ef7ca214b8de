# ICMP echo on loopback, in network namespaces the tests make.
kemto_linux_test(kemto_linux_echo_tests echo linux/echo_test.cpp)
