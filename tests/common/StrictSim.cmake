# Registers a test program that runs inside the simulated world once per strict
# behaviour of the boot loader, each with the real stm32f4 timing (sim/README.md):
#
#   tolvane_add_strict_sim_tests(NAME dfu_flash_ops
#     SIM_ARGS --dfu
#     COMMAND $<TARGET_FILE:dfu_device_tests> --gtest_filter=...
#     [TIMEOUT 300] [LABELS dfu] [ENVIRONMENT ...] [BEHAVIOURS stm32f4 busy-silent ...])
#
# gives NAME_stm32f4 (the timing alone), NAME_busy_silent, NAME_underreport and
# NAME_unerased_write, each labelled "strict" besides LABELS. A behaviour given as
# BEHAVIOURS may be a comma list ("busy-silent,underreport"); "stm32f4" means none.
function(tolvane_add_strict_sim_tests)
  cmake_parse_arguments(S "" "NAME;TIMEOUT" "SIM_ARGS;COMMAND;LABELS;ENVIRONMENT;BEHAVIOURS" ${ARGN})
  if(NOT S_BEHAVIOURS)
    set(S_BEHAVIOURS stm32f4 busy-silent underreport unerased-write)
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 300)
  endif()
  foreach(behaviour ${S_BEHAVIOURS})
    if(behaviour STREQUAL "stm32f4")
      set(strict none)
    else()
      set(strict ${behaviour})
    endif()
    string(REPLACE "-" "_" suffix "${behaviour}")
    string(REPLACE "," "_" suffix "${suffix}")
    add_test(NAME ${S_NAME}_${suffix}
      COMMAND $<TARGET_FILE:tolvane-sim> --profile stm32f4 --dfu-strict ${strict} ${S_SIM_ARGS} -- ${S_COMMAND})
    set_tests_properties(${S_NAME}_${suffix} PROPERTIES TIMEOUT ${S_TIMEOUT} LABELS "strict;${S_LABELS}"
      ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0;${S_ENVIRONMENT}")
    tolvane_tests_mostly_wait(${S_NAME}_${suffix})
  endforeach()
endfunction()
