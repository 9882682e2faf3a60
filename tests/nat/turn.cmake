# The TURN client without sockets.
wux_test(turn_test SOURCES turn_codec_test.cpp LIBS wux_nat)
