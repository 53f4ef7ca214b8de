# The Debian package passes lintian without errors or warnings (77 means skipped: no lintian).
add_test(NAME DebianPackage.lintian
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/package/lintian.sh ${CMAKE_BINARY_DIR})
set_tests_properties(DebianPackage.lintian PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
