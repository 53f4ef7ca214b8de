# The real kemto.exe under wine64, Xvfb, openbox and trayer, driven by a small Win32 console
# program that finds its window; one test a case.
add_executable(kemto_win32_driver win32/driver.cpp)
target_compile_options(kemto_win32_driver PRIVATE -municode)
target_link_options(kemto_win32_driver PRIVATE -municode)
target_link_libraries(kemto_win32_driver PRIVATE kemto_platform)

# A stand-in wininet.dll whose dial never returns, put beside the program by the case that needs
# it; in a folder of its own, so that no test program here finds it beside itself.
add_library(kemto_win32_hanging_dialler SHARED win32/hanging_dialler.cpp)
set_target_properties(kemto_win32_hanging_dialler PROPERTIES OUTPUT_NAME wininet PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/hanging-dialler)
target_link_options(kemto_win32_hanging_dialler PRIVATE -static)

foreach(case window second-instance settings-codepage settings-cp932 settings-link long-texts
    autostart tray tray-gone exit close-under-menu session-end dial-never-returns file-dialog
    box-at-start link stall)
  add_test(NAME Win32Blackbox.${case}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/blackbox.sh ${case} $<TARGET_FILE:kemto>
            $<TARGET_FILE:kemto_win32_driver> ${CMAKE_BINARY_DIR}/kemto-windows.png)
  set_tests_properties(Win32Blackbox.${case} PROPERTIES
    TIMEOUT 180 RUN_SERIAL TRUE SKIP_RETURN_CODE 77
    ENVIRONMENT "KEMTO_TEST_DIALLER=$<TARGET_FILE:kemto_win32_hanging_dialler>")
endforeach()
# The dial is given up only after its bound of two minutes.
set_tests_properties(Win32Blackbox.dial-never-returns PROPERTIES TIMEOUT 400)
