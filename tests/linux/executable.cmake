# The executable's path and folders (this test program's own), the settings folder and the README.
kemto_linux_test(kemto_linux_executable_tests executable linux/executable_test.cpp)
target_compile_definitions(kemto_linux_executable_tests PRIVATE
  KEMTO_TEST_PROGRAM="$<TARGET_FILE:kemto_linux_executable_tests>")
