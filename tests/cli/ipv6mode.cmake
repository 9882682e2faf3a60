# IPv6 through the friend: the overlay's derivation, the joiner's choice, the MTU.
wux_test(ipv6mode_test SOURCES ipv6mode_test.cpp LIBS wux_cli)
