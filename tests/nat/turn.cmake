# The TURN client: codec and state machine without sockets, then against a
# real coturn on loopback.
wux_test(turn_test SOURCES turn_codec_test.cpp turn_client_test.cpp turn_fake.cpp LIBS wux_nat)
wux_test(turn_coturn_test SOURCES turn_coturn_test.cpp turn_pump.cpp LIBS wux_nat)
