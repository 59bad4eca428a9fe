# Helpers shared by every target of the project.

function(kox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# The layers of kox_shared, lowest first. A module belongs to one of them
# and may use the modules of its own layer and of the layers below, never
# one above: the data layer (the PDS, configuration files, strings, the
# log, crypto, the process-wide client record, character sets, timers, PDS
# text forms, status codes) stays usable without the bus client, and
# neither needs more of the operating system than the platform layer gives.
set(KOX_LAYERS platform data bus)

# kox_module(<name> LAYER <layer> SOURCES ... [HEADERS ...] [DEPS ...]
#            [PUBLIC_DEPS ...] [DIR <dir>])
# One family of kox_shared: a static library kox_<name> of position-independent
# objects. Tests link the module (and, through DEPS, what it needs); kox_shared
# and kox_static are made from the objects of every module.
#
# A module sees the public headers and the internal headers of itself and of
# the modules it declares (DEPS for its sources, PUBLIC_DEPS also for the
# modules that include its headers), nothing else of kox/src: each module
# exports one include folder of the build tree that holds only a link named
# after it ("<name>/x.h" then finds kox/src/<name>/x.h).
#
# LAYER is one of KOX_LAYERS. HEADERS names the public and internal headers
# the module implements, as they are included ("kox/pds.h",
# "kox/internal/connect_failure.h"). The configuration fails when an include
# line of the module's files climbs out of its folder ("../"); and, once
# every module is declared (kox_check_module_graph), when a declared
# dependency or an included public or internal header belongs to a higher
# layer, or an included one belongs to no module.
function(kox_module name)
  cmake_parse_arguments(M "" "DIR;LAYER" "SOURCES;HEADERS;DEPS;PUBLIC_DEPS"
                        ${ARGN})
  set(target kox_${name})
  if(NOT M_LAYER OR NOT M_LAYER IN_LIST KOX_LAYERS)
    list(JOIN KOX_LAYERS ", " layers)
    message(FATAL_ERROR
      "kox_module(${name}): LAYER must be one of ${layers} (given: "
      "\"${M_LAYER}\")")
  endif()
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  _kox_scan_module_includes(${target} ${M_DIR} "${M_SOURCES}")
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
  set_property(GLOBAL PROPERTY KOX_MODULE_LAYER_${target} ${M_LAYER})
  set_property(GLOBAL PROPERTY KOX_MODULE_DEPS_${target}
               ${M_DEPS} ${M_PUBLIC_DEPS})
  foreach(h IN LISTS M_HEADERS)
    get_property(owner GLOBAL PROPERTY KOX_HEADER_OWNER_${h})
    if(owner)
      message(FATAL_ERROR
        "kox_module(${name}): header ${h} is already claimed by ${owner}")
    endif()
    set_property(GLOBAL PROPERTY KOX_HEADER_OWNER_${h} ${target})
  endforeach()
endfunction()

# Reads the include lines of a module's sources and of the headers in its
# folder: fails on a path that climbs out of the module, and notes the
# public and internal headers ("kox/...") it includes for the layer check.
function(_kox_scan_module_includes target dir sources)
  file(GLOB headers LIST_DIRECTORIES false ${dir}/*.h ${dir}/*.inc)
  set(files "")
  foreach(f IN LISTS sources headers)
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${dir} NORMALIZE)
    list(APPEND files ${f})
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(public "")
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "include[ \t]*[\"<]([^\">]*)[\">]")
        continue()
      endif()
      set(header ${CMAKE_MATCH_1})
      set(shown ${f})
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${f} NORMALIZE inside)
      if(inside)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${f})
      endif()
      if(header MATCHES "(^|/)\\.\\./")
        message(FATAL_ERROR
          "${shown}: #include \"${header}\" climbs out of the module "
          "${target}: include another module's header by its own folder "
          "(\"<module>/x.h\") and declare that module in DEPS")
      endif()
      if(header MATCHES "^kox/")
        list(APPEND public "${shown}|${header}")
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY KOX_MODULE_INCLUDES_${target} "${public}")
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

# Sets `out` to the layer of `other` when it is above the layer of
# `module`, else to "".
function(_kox_layer_above module other out)
  get_property(layer GLOBAL PROPERTY KOX_MODULE_LAYER_${module})
  get_property(other_layer GLOBAL PROPERTY KOX_MODULE_LAYER_${other})
  list(FIND KOX_LAYERS "${layer}" rank)
  list(FIND KOX_LAYERS "${other_layer}" other_rank)
  set(${out} "" PARENT_SCOPE)
  if(other_rank GREATER rank)
    set(${out} ${other_layer} PARENT_SCOPE)
  endif()
endfunction()

# Checks the declared modules: no dependency and no included public or
# internal header of a higher layer, no included header that no module
# claims, no cycle. Writes the layer table (one line per layer, its modules in
# the order declared) to module_layers.txt of the build tree.
function(kox_check_module_graph)
  get_property(modules GLOBAL PROPERTY KOX_MODULES)
  set(errors "")
  foreach(m IN LISTS modules)
    get_property(layer GLOBAL PROPERTY KOX_MODULE_LAYER_${m})
    get_property(deps GLOBAL PROPERTY KOX_MODULE_DEPS_${m})
    foreach(d IN LISTS deps)
      if(d IN_LIST modules)
        _kox_layer_above(${m} ${d} above)
        if(above)
          string(CONCAT error "${m} (layer ${layer}) declares ${d} (layer "
                 "${above}), a module of a higher layer")
          list(APPEND errors "${error}")
        endif()
      endif()
    endforeach()
    get_property(includes GLOBAL PROPERTY KOX_MODULE_INCLUDES_${m})
    foreach(entry IN LISTS includes)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 file)
      list(GET parts 1 header)
      get_property(owner GLOBAL PROPERTY KOX_HEADER_OWNER_${header})
      if(NOT owner)
        string(CONCAT error "${file} (${m}) includes ${header}, which no "
               "module claims in its HEADERS")
        list(APPEND errors "${error}")
        continue()
      endif()
      _kox_layer_above(${m} ${owner} above)
      if(above)
        string(CONCAT error "${file} (${m}, layer ${layer}) includes "
               "${header} of ${owner} (layer ${above}), a module of a "
               "higher layer")
        list(APPEND errors "${error}")
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "module layers broken:\n  ${text}")
  endif()
  # A cycle goes up a layer somewhere unless it stays within one.
  foreach(m IN LISTS modules)
    _kox_visit(${m} "")
  endforeach()
  set(table "")
  foreach(layer IN LISTS KOX_LAYERS)
    set(names "")
    foreach(m IN LISTS modules)
      get_property(l GLOBAL PROPERTY KOX_MODULE_LAYER_${m})
      if(l STREQUAL layer)
        string(REGEX REPLACE "^kox_" "" short ${m})
        list(APPEND names ${short})
      endif()
    endforeach()
    list(JOIN names " " names)
    string(APPEND table "${layer}: ${names}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/module_layers.txt "${table}")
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
# so under if(BUILD_TESTING)). Every test links the test-support library
# (testsupport/, "testsupport/x.h").
function(kox_add_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/kox/include ${PROJECT_SOURCE_DIR}/kox/src
    ${PROJECT_SOURCE_DIR}/kox)
  target_link_libraries(${name} PRIVATE ${T_LIBS} kox_testsupport GTest::gtest
                        GTest::gtest_main Threads::Threads)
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
