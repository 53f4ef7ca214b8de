# The real program under Xvfb, openbox and trayer, driven with xdotool; one test a case.
foreach(case window tray exit-and-close second-instance hidden-start settings-survive sigterm
    time-picker)
  add_test(NAME Blackbox.${case}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/blackbox/blackbox.sh ${case} $<TARGET_FILE:kemto>
            ${CMAKE_BINARY_DIR}/kemto-window-linux.png)
  set_tests_properties(Blackbox.${case} PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
endforeach()
