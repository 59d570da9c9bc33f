# Helpers shared by the folders' CMakeLists.

# sonavir_test_code(target): the test programs' own code is built without
# optimisation. Code generation is most of what a test source costs to
# compile (gtest's macros expand to a great deal of it), the tests spend
# their time waiting on the programs under test, which keep their flags, and
# the debugger sees every local.
function(sonavir_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# sonavir_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT s] [PROCESSORS n]):
# one GoogleTest executable whose cases are registered with CTest one by one,
# so `ctest -j` spreads them. PROCESSORS is how many of ctest's slots each
# case takes: cases that run a server, an emulator and busy peers of their own
# keep more than one core busy, and a run that started as many of them as it
# has slots would leave each too little time for the answers they wait on.
function(sonavir_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PROCESSORS" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  sonavir_test_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} sonavir_test_support GTest::gtest GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  # No test reaches the caller's X display, nor ":0" (where JUCE goes when
  # DISPLAY is unset, and where another test's Xvfb may come and go): tests
  # that show windows start their own Xvfb and point DISPLAY at it.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} ENVIRONMENT "DISPLAY=:65535")
endfunction()
include(GoogleTest)
