wux_fuzz(invite LIBS wux_identity)
