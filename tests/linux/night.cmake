# A night nobody watches, on the real program against a real NetworkManager (needs root; 77 means
# skipped).
add_test(NAME BlackboxNight.unattended-night
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/night/blackbox_night.sh $<TARGET_FILE:kemto>)
set_tests_properties(BlackboxNight.unattended-night PROPERTIES
  TIMEOUT 180 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)

# The schedule keeps its appointments on the real program: on time, after a stall of the process
# over the start or the end, over summer time's spring and over a sleep (faked clocks), and the
# computer kept awake for the night (77 means skipped).
add_executable(kemto_night_started_at ${CMAKE_CURRENT_LIST_DIR}/night/started_at.c)
foreach(case on-time stall-start stall-end spring-forward slept-through kept-awake)
  add_test(NAME BlackboxSchedule.${case}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux/night/blackbox_schedule.sh ${case}
            $<TARGET_FILE:kemto> $<TARGET_FILE:kemto_night_started_at>)
  set_tests_properties(BlackboxSchedule.${case} PROPERTIES
    TIMEOUT 150 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endforeach()
