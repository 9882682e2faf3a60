# wux_test(NAME SOURCES a.cpp b.cpp LIBS wux_x [LAB])
# A GoogleTest program in build/tests, registered with CTest test by test.
# LAB tests build network namespaces: they need root and run one at a time.
function(wux_test name)
  cmake_parse_arguments(T "LAB" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} wux_testsupport GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_LAB)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES RESOURCE_LOCK wux_lab LABELS lab TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endif()
endfunction()
