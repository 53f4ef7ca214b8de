# The Qt view on Qt's offscreen platform, over the window's logic and fake services.
find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(kemto_qt_view_tests linux/view_test.cpp)
target_include_directories(kemto_qt_view_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kemto_qt_view_tests PRIVATE kemto_qt_view Qt6::Test GTest::gtest)
gtest_discover_tests(kemto_qt_view_tests DISCOVERY_MODE ${KEMTO_DISCOVERY_MODE}
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
