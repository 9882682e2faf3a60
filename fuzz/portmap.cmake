wux_fuzz(pcp LIBS wux_portmap_codec)
wux_fuzz(natpmp LIBS wux_portmap_codec)
