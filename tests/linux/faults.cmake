# Faults from outside: unwritable and full settings folders, a process killed while saving, a ping
# host that stops answering (gtest, needs root for its namespaces; skips without), and the real
# program under Xvfb with a read-only settings folder and a notification area that restarts.
kemto_linux_test(kemto_linux_fault_tests files linux/faults_test.cpp)
target_link_libraries(kemto_linux_fault_tests PRIVATE kemto_linux_echo)

# The real program under Xvfb, openbox and trayer, one test a case; 77 means skipped.
foreach(case read-only-folder read-only-at-start sigterm-read-only tray-restart tray-gone)
  add_test(NAME BlackboxFaults.${case}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/faults/blackbox_faults.sh ${case}
            $<TARGET_FILE:kemto>)
  set_tests_properties(BlackboxFaults.${case} PROPERTIES
    TIMEOUT 120 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endforeach()
