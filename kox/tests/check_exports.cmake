# Fails when the shared library exports a C++ (mangled) symbol of its own.
execute_process(COMMAND nm -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]* _Z[^\n]*" mangled "${out}")
if(mangled)
  message(FATAL_ERROR "C++ symbols exported:\n${mangled}")
endif()
string(REGEX MATCHALL " [TDB] [A-Za-z_][A-Za-z0-9_]*" names "${out}")
list(LENGTH names count)
message(STATUS "${count} C symbols exported")
