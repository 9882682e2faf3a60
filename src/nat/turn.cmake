# The TURN client: codec and allocation state machine. libcrypto gives
# HMAC-SHA1 (MESSAGE-INTEGRITY, the use-auth-secret password) and MD5 (the
# long-term key); zlib gives the CRC-32 of FINGERPRINT.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
target_sources(wux_nat PRIVATE ${CMAKE_CURRENT_LIST_DIR}/turn_codec.cpp ${CMAKE_CURRENT_LIST_DIR}/turn.cpp
               ${CMAKE_CURRENT_LIST_DIR}/turn_peers.cpp)
target_link_libraries(wux_nat PUBLIC OpenSSL::Crypto ZLIB::ZLIB)
