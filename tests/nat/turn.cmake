# The TURN client: codec and state machine without sockets, then against a
# real coturn on loopback.
wux_test(turn_test SOURCES turn_codec_test.cpp turn_client_test.cpp turn_fake.cpp LIBS wux_nat)
wux_test(turn_coturn_test SOURCES turn_coturn_test.cpp turn_pump.cpp LIBS wux_nat)

# Runs an allocation or a plain peer inside lab namespaces for the lab test.
add_executable(turn_driver turn_driver.cpp turn_pump.cpp)
target_link_libraries(turn_driver PRIVATE wux_nat)
set_target_properties(turn_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
wux_test(turn_lab_test SOURCES turn_lab_test.cpp LIBS wux_nat LAB)
add_dependencies(turn_lab_test turn_driver)
