# Compiles other_owners_writes.cc once per case: case 0 (reads through the
# accessors) must compile; every other case writes another owner's data
# and must fail, on the access.
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<project> -P check_ownership.cmake
set(source ${SOURCE_DIR}/kox/tests/ownership/other_owners_writes.cc)
set(last_case 9)
foreach(case RANGE 0 ${last_case})
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -DOWNERSHIP_CASE=${case}
            -I${SOURCE_DIR}/kox/include -I${SOURCE_DIR}/kox/src
            -I${SOURCE_DIR}/kox ${source}
    RESULT_VARIABLE result
    OUTPUT_QUIET
    ERROR_VARIABLE errors)
  if(case EQUAL 0)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the reads through accessors do not compile:\n${errors}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "case ${case} writes another owner's data and compiles")
  elseif(NOT errors MATCHES "private")
    message(FATAL_ERROR "case ${case} fails for another reason:\n${errors}")
  endif()
endforeach()
