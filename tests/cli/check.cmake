# wux check in the network lab (runs the built wux program).
wux_test(check_lab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_lab_test.cpp LIBS wux_base LAB)
if(TARGET wux)
  add_dependencies(check_lab_test wux)
endif()
