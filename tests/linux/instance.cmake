# The single-instance lock and the socket on which its holder hears another start.
kemto_linux_test(kemto_linux_instance_tests instance linux/instance_test.cpp)
