# Codes drawn as QR codes; read back with zbarimg (zbar-tools, a test-only tool).
wux_test(qr_test SOURCES qr_test.cpp LIBS wux_cli)
