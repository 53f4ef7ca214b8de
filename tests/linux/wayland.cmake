# The real program under sway headless, with waybar's tray as the StatusNotifierItem host or with
# no notification area, driven over D-Bus; one test a case; 77 means skipped (not root).
foreach(case tray-menu activate hidden-start hidden-start-without-tray)
  add_test(NAME Wayland.${case}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/wayland/wayland.sh ${case} $<TARGET_FILE:kemto>)
  set_tests_properties(Wayland.${case} PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endforeach()
