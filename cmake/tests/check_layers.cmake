# The layer checks of kox_module on a tree of two modules: the tree as it
# should be configures and writes the layer table; each mistake fails the
# configuration with a message that names it.
#
#   cmake -DWORK=<folder> -DGENERATOR=<generator> -DCXX=<compiler>
#         -P check_layers.cmake
set(fixture ${CMAKE_CURRENT_LIST_DIR}/layers)
file(REMOVE_RECURSE ${WORK})

# case|what the configuration's errors must hold (empty: it must succeed)
set(cases
  "good|"
  "up|kox_low \\(layer data\\) declares kox_high \\(layer bus\\), a module of a higher layer"
  "climb|high\\.cc: #include \"\\.\\./low/low\\.h\" climbs out of the module kox_high"
  "header|low\\.cc \\(kox_low, layer data\\) includes kox/high\\.h of kox_high \\(layer bus\\)"
  "unclaimed|low\\.cc \\(kox_low\\) includes kox/nobody\\.h, which no module claims"
  "nolayer|kox_module\\(low\\): LAYER must be one of platform, data, bus")

set(failures "")
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} name)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${entry}" ${start} -1 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${WORK} -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DCASE=${name}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 60)
  # CMake wraps long messages: compare with the blanks folded.
  string(REGEX REPLACE "[ \t\n]+" " " folded "${err}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: the configuration failed:\n${err}")
      continue()
    endif()
    file(READ ${WORK}/module_layers.txt table)
    if(NOT table STREQUAL "platform: \ndata: low\nbus: high\n")
      list(APPEND failures "${name}: layer table\n${table}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: the configuration did not fail")
  elseif(NOT folded MATCHES "${expected}")
    list(APPEND failures "${name}: no \"${expected}\" in\n${err}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
