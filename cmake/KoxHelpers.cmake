# Helpers shared by every target of the project.

function(kox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# kox_module(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...] [DIR <dir>])
# One family of kox_shared: a static library kox_<name> of position-independent
# objects. Tests link the module (and, through DEPS, what it needs); kox_shared
# and kox_static are made from the objects of every module.
#
# A module sees the public headers and the internal headers of itself and of
# the modules it declares (DEPS for its sources, PUBLIC_DEPS also for the
# modules that include its headers), nothing else of kox/src: each module
# exports one include folder of the build tree that holds only a link named
# after it ("<name>/x.h" then finds kox/src/<name>/x.h).
function(kox_module name)
  cmake_parse_arguments(M "" "DIR" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set(target kox_${name})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(view ${CMAKE_BINARY_DIR}/module_include/${name})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${M_DIR} ${view}/${name} SYMBOLIC)
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target}
    PUBLIC ${PROJECT_SOURCE_DIR}/kox/include ${view}
    PRIVATE ${PROJECT_SOURCE_DIR}/kox/internal)
  target_compile_definitions(${target} PRIVATE KOX_BUILDING_LIBRARY)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  kox_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY KOX_MODULES ${target})
  set_property(GLOBAL PROPERTY KOX_MODULE_DEPS_${target}
               ${M_DEPS} ${M_PUBLIC_DEPS})
endfunction()

# Fails the configuration when the declared module graph has a cycle.
function(_kox_visit module path)
  if(module IN_LIST path)
    list(APPEND path ${module})
    list(JOIN path " -> " text)
    message(FATAL_ERROR "module dependency cycle: ${text}")
  endif()
  get_property(done GLOBAL PROPERTY KOX_MODULE_ACYCLIC_${module})
  if(done)
    return()
  endif()
  list(APPEND path ${module})
  get_property(modules GLOBAL PROPERTY KOX_MODULES)
  get_property(deps GLOBAL PROPERTY KOX_MODULE_DEPS_${module})
  foreach(d IN LISTS deps)
    if(d IN_LIST modules)
      _kox_visit(${d} "${path}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY KOX_MODULE_ACYCLIC_${module} TRUE)
endfunction()

function(kox_check_module_graph)
  get_property(modules GLOBAL PROPERTY KOX_MODULES)
  foreach(m IN LISTS modules)
    _kox_visit(${m} "")
  endforeach()
endfunction()

# kox_install_pkgconfig(<name>)
# Configures <name>.pc.in of the calling folder (@VAR@ references) and
# installs <name>.pc. The file finds its prefix from where it lies
# (${pcfiledir}), so that an installed tree may be moved or installed with
# --prefix.
function(kox_install_pkgconfig name)
  file(RELATIVE_PATH KOX_PC_PREFIX_FROM_PCDIR
       "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" KOX_PC_PREFIX_FROM_PCDIR
         "${KOX_PC_PREFIX_FROM_PCDIR}")
  configure_file(${name}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# kox_add_test(<name> SOURCES ... LIBS ...)
# Nothing without BUILD_TESTING (callers that adjust the test afterwards do
# so under if(BUILD_TESTING)).
function(kox_add_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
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
  set(labels "")
  if(KOX_TSAN AND name IN_LIST KOX_TSAN_TESTS)
    set(labels tsan)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()

# kox_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>/corpus/<set>
#                RUNS <n>)
# Built only with KOX_FUZZ (clang) and BUILD_TESTING. The seed inputs are
# in CORPUS; every input that ever crashed the target is kept beside it in
# <dir>/regressions/<set>. ctest replays the seeds and the regressions
# (<name>_replay) and then fuzzes for RUNS runs from a fixed seed (<name>):
# the same work, and the same result, on any machine. RUNS is sized to
# about 15 seconds on a developer machine. scripts/fuzz.sh fuzzes every
# target of <build>/fuzz_targets.txt for longer with fresh seeds.
function(kox_add_fuzzer name)
  if(NOT KOX_FUZZ OR NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS OR NOT F_RUNS)
    message(FATAL_ERROR "kox_add_fuzzer(${name}): CORPUS and RUNS are needed")
  endif()
  get_filename_component(set ${F_CORPUS} NAME)
  get_filename_component(base ${F_CORPUS} DIRECTORY)
  get_filename_component(base ${base} DIRECTORY)
  set(regressions ${base}/regressions/${set})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/kox/include ${PROJECT_SOURCE_DIR}/kox/src
    ${PROJECT_SOURCE_DIR}/kox)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  set(run ${PROJECT_SOURCE_DIR}/scripts/run_fuzzer.sh)
  add_test(NAME ${name}_replay
           COMMAND ${run} replay $<TARGET_FILE:${name}> ${F_CORPUS}
                   ${regressions})
  add_test(NAME ${name}
           COMMAND ${run} runs $<TARGET_FILE:${name}> ${F_CORPUS}
                   ${regressions} ${F_RUNS})
  # A slower machine takes longer for the same runs: the limit only catches
  # a hang.
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 300)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900
                       DEPENDS ${name}_replay)
  set_property(GLOBAL APPEND PROPERTY KOX_FUZZ_TARGETS
    "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${F_CORPUS}\t${regressions}")
endfunction()

# Writes <build>/fuzz_targets.txt, one line per fuzz target: name, program,
# seed folder and regression folder, separated by tabs (for scripts/fuzz.sh).
function(kox_write_fuzz_targets)
  if(NOT KOX_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY KOX_FUZZ_TARGETS)
  list(JOIN lines "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${text}\n")
endfunction()
