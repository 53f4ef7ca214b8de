# Shutdown through logind and logind's word of sleep and waking, against python3-dbusmock's logind
# on a private system bus.
kemto_linux_test(kemto_linux_power_tests power linux/power_test.cpp)
