# Helpers shared by every target of the project.

function(kox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# kox_module(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One family of kox_shared: a static library kox_<name> of position-independent
# objects. Tests link the module (and, through DEPS, what it needs); kox_shared
# and kox_static are made from the objects of every module.
function(kox_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set(target kox_${name})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target}
    PUBLIC ${PROJECT_SOURCE_DIR}/kox/include
    PRIVATE ${PROJECT_SOURCE_DIR}/kox/src ${PROJECT_SOURCE_DIR}/kox
            ${PROJECT_SOURCE_DIR}/kox/internal)
  target_compile_definitions(${target} PRIVATE KOX_BUILDING_LIBRARY)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  kox_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY KOX_MODULES ${target})
endfunction()

# kox_add_test(<name> SOURCES ... LIBS ...)
function(kox_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/kox/include ${PROJECT_SOURCE_DIR}/kox/src
    ${PROJECT_SOURCE_DIR}/kox ${PROJECT_SOURCE_DIR}/kox/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  kox_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# kox_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# Built only with KOX_FUZZ (clang). ctest runs it for KOX_FUZZ_SECONDS with a
# fixed seed so that a failure can be replayed.
function(kox_add_fuzzer name)
  if(NOT KOX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/kox/include ${PROJECT_SOURCE_DIR}/kox/src
    ${PROJECT_SOURCE_DIR}/kox)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/run_fuzzer.sh
                   $<TARGET_FILE:${name}> ${F_CORPUS} ${KOX_FUZZ_SECONDS})
  math(EXPR limit "${KOX_FUZZ_SECONDS} * 4 + 60")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
