# A night nobody watches, on the real program against a real NetworkManager (needs root; 77 means
# skipped).
add_test(NAME BlackboxNight.unattended-night
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/night/blackbox_night.sh $<TARGET_FILE:kemto>)
set_tests_properties(BlackboxNight.unattended-night PROPERTIES
  TIMEOUT 180 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
