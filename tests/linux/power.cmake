# Shutdown through logind, logind's word of sleep and waking, and keeping the computer awake:
# python3-dbusmock's logind on a private system bus, mocks of the desktop portal and of
# org.freedesktop.PowerManagement on a private session bus.
kemto_linux_test(kemto_linux_power_tests power linux/power_test.cpp)
