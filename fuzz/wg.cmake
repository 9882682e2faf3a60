# The engine's parsers of received datagrams, one target each, and the
# offload helpers (packets from the TUN, received packets merged).
foreach(t wg_initiation wg_response wg_cookie wg_transport wg_offload)
  wux_fuzz(${t} LIBS wux_wg)
endforeach()
