# invite and join killed outright while connected, and the next run's repair.
wux_test(crash_lab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_lab_test.cpp LIBS wux_base LAB)
add_dependencies(crash_lab_test wux-testhooks wux-rendezvous)
