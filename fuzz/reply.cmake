wux_fuzz(reply LIBS wux_identity)
