# Every test carries its area twice: as the prefix of its name (`ctest -R '^device\.'`) and as
# its CTest label (`ctest -L device`). The area is the folder under tests/ the test lives in.

include(GoogleTest)

# zorix_add_gtests(<target> [AREA <area>] [TIMEOUT <seconds>] [NO_PRETTY_VALUES]
#                  [VARIANT <name>] [ENVIRONMENT <VAR=value>...])
# Discovers the GoogleTest cases of <target> as `<area>.<Suite>.<Case>`, labelled <area>.
# Every case runs with QT_QPA_PLATFORM=offscreen and the ENVIRONMENT given. VARIANT registers
# the same cases once more as `<area>.<name>.<Suite>.<Case>` (with their own ENVIRONMENT).
function(zorix_add_gtests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_VALUES" "AREA;TIMEOUT;VARIANT" "ENVIRONMENT")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zorix_add_gtests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_AREA)
    get_filename_component(arg_AREA ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  set(options)
  if(arg_NO_PRETTY_VALUES)
    list(APPEND options NO_PRETTY_VALUES)
  endif()
  set(properties LABELS ${arg_AREA})
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  set(prefix "${arg_AREA}.")
  set(names ${target}_names)
  if(arg_VARIANT)
    set(prefix "${arg_AREA}.${arg_VARIANT}.")
    set(names ${target}_${arg_VARIANT}_names)
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" TEST_LIST ${names} ${options}
                       PROPERTIES ${properties})
  # The discovery splits a list given to PROPERTIES into separate arguments, so ENVIRONMENT
  # could take only one variable there. A script CTest reads after the discovered tests sets
  # it instead, on the list of names the discovery leaves behind.
  set(environment "QT_QPA_PLATFORM=offscreen" ${arg_ENVIRONMENT})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${names}_environment.cmake)
  file(WRITE ${script}
    "if(${names})\n"
    "  set_tests_properties(\${${names}} PROPERTIES ENVIRONMENT \"${environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# zorix_add_test(<name> [AREA <area>] COMMAND <command> [<arg>...])
# A test that is not a GoogleTest case: `<area>.<name>`, labelled <area>.
function(zorix_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "AREA" "COMMAND")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_COMMAND)
    message(FATAL_ERROR "zorix_add_test(${name}): needs COMMAND, got ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_AREA)
    get_filename_component(arg_AREA ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  add_test(NAME ${arg_AREA}.${name} COMMAND ${arg_COMMAND})
  set_tests_properties(${arg_AREA}.${name} PROPERTIES LABELS ${arg_AREA})
endfunction()
