# Every test carries the label of its tier, the folder of tests/ it is added in: one
# rule here instead of a LABELS entry at every add_test, and gtest_discover_tests'
# cases included (CTest applies a folder's LABELS property to every test of that folder,
# those that discovery adds at test time too, beside the test's own labels). CTest does
# not hand the property down to a folder's own subfolders (tests/bench/dfu...), so each
# folder below a tier gets it too.
#
#   tolvane_label_tiers()                 in tests/CMakeLists.txt, once every tier is added
#   tolvane_add_tier_label_check(NAME)    the test that holds the build to the rule
#
# `ctest -L` takes a regular expression, so a tier is selected as -L '^sim$' (plain
# "sim" would take "simmodels" too). Tier names are kept for tiers: a test of one tier
# carrying another tier's name as an extra label would be run with that tier.

function(tolvane_label_folder dir tier)
  set_property(DIRECTORY ${dir} APPEND PROPERTY LABELS ${tier})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tolvane_label_folder(${sub} ${tier})
  endforeach()
endfunction()

# Each folder directly under tests/ but the shared ground (common) is a tier. The list
# is written for the check: build/tests/tiers.txt.
function(tolvane_label_tiers)
  get_property(subdirs DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set(tiers "")
  foreach(dir IN LISTS subdirs)
    file(RELATIVE_PATH tier ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
    if(tier MATCHES "^common(/|$)")
      continue()
    endif()
    tolvane_label_folder(${dir} ${tier})
    list(APPEND tiers ${tier})
  endforeach()
  list(JOIN tiers "\n" text)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tiers.txt "${text}\n")
endfunction()

# The check (tests/common/CheckTierLabels.cmake): for every tier, the tests CTest finds
# in that tier's folder are exactly those `ctest -L '^TIER$'` lists over the whole build,
# and no test lies outside a tier.
function(tolvane_add_tier_label_check name)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD=${CMAKE_BINARY_DIR}
            -P ${CMAKE_SOURCE_DIR}/tests/common/CheckTierLabels.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()
