# What invite and check tell a provider about its host firewall, in the lab.
wux_test(firewall_check_lab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/firewall_check_lab_test.cpp LIBS wux_base LAB)
add_dependencies(firewall_check_lab_test wux wux-rendezvous)
