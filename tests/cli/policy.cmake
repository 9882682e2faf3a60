# What a friend gets through the provider (the fence, the rate cap, the
# quota), invite and join in the namespace lab.
wux_test(policy_lab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_lab_test.cpp LIBS wux_base LAB)
add_dependencies(policy_lab_test wux-testhooks wux-rendezvous)
