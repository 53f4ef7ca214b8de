# kemto installed from this build tree (cmake --install into a prefix of the case's) on GNOME
# Shell, KDE Plasma and XFCE, each desktop started headless as a user of the case's own and
# stopped by its process ids; one test a desktop. 77 means skipped: not root, or the desktop is not
# installed. The screenshots, and each case's logs, go into desktops/ in the build tree.
set(kemto_desktops_out ${CMAKE_BINARY_DIR}/desktops)
set(kemto_desktop_cases
    "gnome-wayland|gnome.sh|wayland-plain"
    "gnome-wayland-appindicator|gnome.sh|wayland-appindicator"
    "kde-wayland|kde.sh|wayland"
    "kde-x11|kde.sh|x11"
    "xfce-x11|xfce.sh|x11")
foreach(entry ${kemto_desktop_cases})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 script)
  list(GET entry 2 case)
  add_test(NAME Desktop.${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/desktops/${script} ${case} ${CMAKE_BINARY_DIR}
            ${kemto_desktops_out})
  set_tests_properties(Desktop.${name} PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endforeach()
