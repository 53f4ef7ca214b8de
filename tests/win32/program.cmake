# The real kemto.exe under wine64, Xvfb, openbox and trayer, driven by a small Win32 console
# program that finds its window; one test a case.
add_executable(kemto_win32_driver win32/driver.cpp)
target_compile_options(kemto_win32_driver PRIVATE -municode)
target_link_options(kemto_win32_driver PRIVATE -municode)
target_link_libraries(kemto_win32_driver PRIVATE kemto_platform)

foreach(case window second-instance settings-codepage settings-cp932 settings-link autostart tray
    tray-gone exit session-end file-dialog box-at-start link stall)
  add_test(NAME Win32Blackbox.${case}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/blackbox.sh ${case} $<TARGET_FILE:kemto>
            $<TARGET_FILE:kemto_win32_driver> ${CMAKE_BINARY_DIR}/kemto-windows.png)
  set_tests_properties(Win32Blackbox.${case} PROPERTIES
    TIMEOUT 180 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endforeach()
